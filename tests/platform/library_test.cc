// LoadLibrary: a bare module name is searched among the host's libraries (as LoadLibraryW searches
// the system's), a Windows path is a file of the machine, and each failure has its Windows code.
#include <gtest/gtest.h>

#include <string>

#include "platform/machine.h"
#include "support/test_machine.h"

namespace platform {
namespace {

using pelorin_test::TestMachine;

TEST(LibraryTest, BareNameLoadsTheHostLibraryAndItsSymbols) {
  TestMachine tm;
  WinError error = kErrorGenFailure;
  std::unique_ptr<Library> zlib = tm.machine().LoadLibrary("libz.so.1", &error, nullptr);
  ASSERT_TRUE(zlib) << error;
  EXPECT_EQ(error, kErrorSuccess);
  auto version = reinterpret_cast<const char* (*)()>(zlib->Symbol("zlibVersion"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::string(version()).substr(0, 2), "1.");
  EXPECT_EQ(zlib->Symbol("no_such_function_in_zlib"), nullptr);
}

TEST(LibraryTest, FailuresCarryTheWindowsCode) {
  TestMachine tm;
  ASSERT_EQ(tm.machine().WriteFile("C:\\not_a_library.dll", "MZ but not really"), kErrorSuccess);
  struct Case {
    const char* path;
    WinError expected;
  } cases[] = {
      {"libpelorin-no-such-module.so.9", kErrorModNotFound},
      {"C:\\no_such_library.dll", kErrorFileNotFound},
      {"C:\\not_a_library.dll", kErrorBadExeFormat},
      {"C:\\Windows", kErrorAccessDenied},
  };
  for (const Case& c : cases) {
    WinError error = kErrorSuccess;
    std::string detail;
    EXPECT_EQ(tm.machine().LoadLibrary(c.path, &error, &detail), nullptr) << c.path;
    EXPECT_EQ(error, c.expected) << c.path;
    EXPECT_FALSE(detail.empty()) << c.path;
  }
}

}  // namespace
}  // namespace platform
