#pragma once

// The back-end's hosts are deployment values: build-time defaults (CMake cache variables
// PELORIN_DEFAULT_API_HOST and PELORIN_DEFAULT_API_TEST_HOST) that the environment variables
// PELORIN_API_HOST and PELORIN_API_TEST_HOST override. A host may carry a port ("127.0.0.1:8443").

#include <string>
#include <string_view>

namespace net {

std::string ApiAccessHost();
std::string ApiTestHost();

// "https://<host><path>" on the test host when `debug_mode` (the product's api_debug_mode switch),
// else on the access host.
std::string ApiUrl(std::string_view path, bool debug_mode);

}  // namespace net
