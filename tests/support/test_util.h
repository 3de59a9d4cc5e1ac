#pragma once

// Small helpers that tests of several modules need.

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace pelorin_test {

// MD5 of `data` as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view data);

// A loopback TCP port that nothing listens on at the moment of the call (bound, read and closed
// again), for connections that must be refused.
int ClosedPort();

// A fresh directory under $TMPDIR (or /tmp) named <prefix>-XXXXXX; throws when none can be made.
std::string MakeTempDir(const std::string& prefix);

// The whole content of a host file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// How many times `part` occurs in `text`, overlaps included.
int CountOf(const std::string& text, const std::string& part);

// Polls `done` until it holds or `deadline` passes; answers its last value.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds deadline = std::chrono::seconds(20),
             std::chrono::milliseconds poll = std::chrono::milliseconds(50)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

}  // namespace pelorin_test
