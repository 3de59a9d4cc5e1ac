#pragma once

// A fresh machine per test: a new temporary directory holding the default machine.json with the
// test's facts merged over it (objects merge key by key; any other value replaces, null included,
// so {"seek_penalty": null} pins a failing query and {"drives": {"C": null}} removes C:), installed
// as platform::Current(), with PELORIN_MACHINE set so that the programs a test starts join it.
// Destruction restores the previous machine and environment and removes the directory.
//
//   pelorin_test::TestMachine machine({{"drives", {{"D", {{"path", "drives/d"}}}}}});
//   machine.machine().WriteFile("D:\\x.txt", "x");
//   EXPECT_TRUE(std::filesystem::exists(machine.HostPath("D:\\x.txt")));
//
// Construction throws std::runtime_error with machine.json's error line when the facts make an
// invalid machine. Not thread-safe: construct and destroy on the test's main thread.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/machine.h"

namespace pelorin_test {

class TestMachine {
 public:
  explicit TestMachine(nlohmann::json facts = {});
  ~TestMachine();
  // Not copyable. The copy constructor takes a non-const reference so that it never competes with
  // the facts constructor for a braced argument such as TestMachine tm({{"user", "alice"}}).
  TestMachine(TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  // The machine itself (the current machine forwards to it, so a test may install a wrapper of
  // its own over it with platform::ScopedMachine).
  platform::Machine& machine() { return *machine_; }
  const std::string& root() const { return root_; }
  // Host path of a Windows-form path on this machine; empty when it has none.
  std::string HostPath(std::string_view windows_path) const;

 private:
  std::string temp_dir_;
  std::string root_;
  std::unique_ptr<platform::Machine> machine_;
  std::unique_ptr<platform::Machine> previous_;
  std::optional<std::string> previous_env_;
};

}  // namespace pelorin_test
