/*
 * Each host accessor reads its environment variable through the current machine and falls back to
 * the build-time default. ApiUrl picks one of the two hosts by the debug flag.
 */
#include "net/api_host.h"

#include <optional>

#include "platform/current_machine.h"

#ifndef PELORIN_DEFAULT_API_HOST
#error "PELORIN_DEFAULT_API_HOST must be defined by the build"
#endif
#ifndef PELORIN_DEFAULT_API_TEST_HOST
#error "PELORIN_DEFAULT_API_TEST_HOST must be defined by the build"
#endif

namespace net {
namespace {

std::string FromEnvironment(const char* name, const char* fallback) {
  std::optional<std::string> value = platform::Current().EnvironmentVariable(name);
  // An empty variable counts as unset.
  return value && !value->empty() ? *value : std::string(fallback);
}

}  // namespace

std::string ApiAccessHost() {
  return FromEnvironment("PELORIN_API_HOST", PELORIN_DEFAULT_API_HOST);
}

std::string ApiTestHost() {
  return FromEnvironment("PELORIN_API_TEST_HOST", PELORIN_DEFAULT_API_TEST_HOST);
}

std::string ApiUrl(std::string_view path, bool debug_mode) {
  return "https://" + (debug_mode ? ApiTestHost() : ApiAccessHost()) + std::string(path);
}

}  // namespace net
