// A module that imports from the placeholder name is bound to the running test program, whatever
// that program's file name, and then calls into it; files that are not such modules are refused
// and left as they were.
#include "platform/host_module.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

extern "C" __declspec(dllexport) int PelorinTestHostValue() { return 41; }

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void Write(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

class HostModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    bin_ = fs::path(self).parent_path();
    dir_ =
        fs::temp_directory_path() / ("host_module_test." + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path bin_, dir_;
};

TEST_F(HostModuleTest, BoundModuleCallsTheRunningProgram) {
  const fs::path module = dir_ / "fixture.dll";
  fs::copy_file(bin_ / "host_module_fixture.dll", module);
  std::string error;
  ASSERT_TRUE(BindModuleToExecutable(module.string(), &error)) << error;
  HMODULE loaded = LoadLibraryW(module.wstring().c_str());
  ASSERT_NE(loaded, nullptr) << GetLastError();
  auto calls_host = reinterpret_cast<int (*)()>(GetProcAddress(loaded, "FixtureCallsHost"));
  ASSERT_NE(calls_host, nullptr);
  EXPECT_EQ(calls_host(), 42);
}

TEST_F(HostModuleTest, RefusesWhatIsNotAModuleBuiltAgainstTheProgram) {
  const std::string fixture = Read(bin_ / "host_module_fixture.dll");
  ASSERT_GT(fixture.size(), 8192u);
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"text", "not a module at all", "not a module"},
      {"empty", "", "not a module"},
      {"cut after its headers", fixture.substr(0, 4096), "its import table is damaged"},
      {"another program", Read(bin_ / "contract_helper.exe"),
       "imports nothing from the executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "case.dll";
    Write(file, c.bytes);
    std::string error;
    EXPECT_FALSE(BindModuleToExecutable(file.string(), &error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(Read(file), c.bytes);  // untouched
  }
  // Bound once, a module names the program and no longer the placeholder.
  const fs::path module = dir_ / "twice.dll";
  Write(module, fixture);
  std::string error;
  ASSERT_TRUE(BindModuleToExecutable(module.string(), &error)) << error;
  EXPECT_FALSE(BindModuleToExecutable(module.string(), &error));
  EXPECT_EQ(error, "it imports nothing from the executable");
}

}  // namespace
}  // namespace platform
