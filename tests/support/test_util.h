#pragma once

// Small helpers that tests of several modules need.

#include <string>
#include <string_view>

namespace pelorin_test {

// MD5 of `data` as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view data);

// A loopback TCP port that nothing listens on at the moment of the call (bound, read and closed
// again), for connections that must be refused.
int ClosedPort();

}  // namespace pelorin_test
