#include "support/test_machine.h"

#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/current_machine.h"
#include "platform/linux/host_machine.h"
#include "platform/machine_wrapper.h"
#include "support/test_util.h"

namespace pelorin_test {
namespace {

// Objects merge key by key; any other value, null included, replaces. So a test can pin a fact
// to null ("the query fails") and remove a drive with {"drives": {"C": null}}.
void Merge(nlohmann::json& target, const nlohmann::json& patch) {
  if (!patch.is_object() || !target.is_object()) {
    target = patch;
    return;
  }
  for (const auto& item : patch.items()) Merge(target[item.key()], item.value());
}

// Read-only directories and files must not stop the clean-up.
void RemoveTree(const std::string& path) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      chmod(it->path().c_str(), 0755);
    }
  }
  std::filesystem::remove_all(path, ec);
}

// Removes the shared-memory segments of the machine whose names SharedMemoryName gives (all of
// them start "/pelorin-<hash of the root>-"). A channel's last user removes its segment, but a
// process killed while it held one never does, and its segment would outlive the test.
void RemoveSegments(const platform::Machine& machine) {
  const std::string sample = machine.SharedMemoryName(platform::Namespace::kLocal, "x");
  const size_t end = sample.rfind("-l-");
  if (sample.rfind("/pelorin-", 0) != 0 || end == std::string::npos) return;
  const std::string prefix = sample.substr(1, end);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/dev/shm", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0) shm_unlink(("/" + name).c_str());
  }
}

}  // namespace

TestMachine::TestMachine(nlohmann::json facts) {
  temp_dir_ = MakeTempDir("pelorin-test");
  const std::string root = temp_dir_ + "/machine";
  std::filesystem::create_directories(root);
  nlohmann::json doc = platform::DefaultMachineJson();
  if (!facts.is_null()) Merge(doc, facts);
  std::ofstream(root + "/machine.json") << doc.dump(2) << "\n";

  std::string error;
  machine_ = platform::Machine::Open(root, &error);
  if (!machine_) {
    RemoveTree(temp_dir_);
    throw std::runtime_error("TestMachine: " + error);
  }
  root_ = machine_->Root();
  if (const char* env = getenv("PELORIN_MACHINE")) previous_env_ = env;
  setenv("PELORIN_MACHINE", root_.c_str(), 1);
  previous_ = platform::SetCurrent(std::make_unique<platform::MachineWrapper>(machine_.get()));
}

TestMachine::~TestMachine() {
  platform::SetCurrent(std::move(previous_));
  if (previous_env_) {
    setenv("PELORIN_MACHINE", previous_env_->c_str(), 1);
  } else {
    unsetenv("PELORIN_MACHINE");
  }
  RemoveSegments(*machine_);
  machine_.reset();
  RemoveTree(temp_dir_);
}

std::string TestMachine::HostPath(std::string_view windows_path) const {
  return machine_->ToHostPath(windows_path).value_or(std::string());
}

}  // namespace pelorin_test
