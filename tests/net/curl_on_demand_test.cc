// libcurl opened on first use (src/net/curl_on_demand.cc), in a program of its own that links no
// libcurl: initialising libcurl does not open it, a call while it cannot be opened fails as a
// failed initialisation, and the first call that can open it replays the initialisation and works.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/current_machine.h"
#include "platform/machine_wrapper.h"
#include "support/test_machine.h"

namespace {

bool CurlIsMapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("libcurl") != std::string::npos;
}

// A machine on which no library can be loaded.
class NoLibraries : public platform::MachineWrapper {
 public:
  using MachineWrapper::MachineWrapper;
  std::unique_ptr<platform::Library> LoadLibrary(std::string_view, platform::WinError* error,
                                                 std::string* detail) override {
    if (error) *error = platform::kErrorModNotFound;
    if (detail) *detail = "refused by the test";
    return nullptr;
  }
};

TEST(CurlOnDemandTest, OpensOnFirstUseAndFailsCleanlyUntilItCan) {
  pelorin_test::TestMachine tm;
  ASSERT_FALSE(CurlIsMapped()) << "the test program must not link libcurl";
  EXPECT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  EXPECT_FALSE(CurlIsMapped()) << "initialising alone opened libcurl";
  // Clean-ups of nothing do not open it either.
  curl_easy_cleanup(nullptr);
  curl_slist_free_all(nullptr);
  EXPECT_FALSE(CurlIsMapped());

  {
    platform::ScopedMachine refusing(std::make_unique<NoLibraries>(&tm.machine()));
    EXPECT_EQ(curl_easy_init(), nullptr);
    EXPECT_EQ(curl_multi_init(), nullptr);
    EXPECT_EQ(curl_easy_setopt(nullptr, CURLOPT_URL, "http://127.0.0.1/"), CURLE_FAILED_INIT);
    EXPECT_STRNE(curl_easy_strerror(CURLE_OK), "");
    EXPECT_FALSE(CurlIsMapped());
  }

  CURL* handle = curl_easy_init();
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(CurlIsMapped());
  // Options of each argument kind reach libcurl: a long, a string, an off_t, a function pointer.
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_URL, "http://127.0.0.1:9/"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_MAX_RECV_SPEED_LARGE, curl_off_t{1} << 20), CURLE_OK);
  curl_write_callback write = [](char*, size_t size, size_t count, void*) { return size * count; };
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 2000L), CURLE_OK);
  // Nothing listens on the discard port: the refusal comes back through the forwarders.
  EXPECT_EQ(curl_easy_perform(handle), CURLE_COULDNT_CONNECT);
  char* url = nullptr;
  ASSERT_EQ(curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
  EXPECT_STREQ(url, "http://127.0.0.1:9/");
  EXPECT_STREQ(curl_easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
  curl_easy_cleanup(handle);
  curl_global_cleanup();
}

}  // namespace
