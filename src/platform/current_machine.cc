#include "platform/current_machine.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

// Guards the owner; readers go through the atomic pointer so Current() takes no lock.
std::mutex g_mutex;
std::unique_ptr<Machine> g_machine;  // guarded by g_mutex
std::atomic<Machine*> g_current{nullptr};

}  // namespace

Machine& Current() {
  Machine* machine = g_current.load(std::memory_order_acquire);
  if (machine == nullptr) {
    std::fputs("pelorin: no machine is installed (platform::Current called before start-up)\n",
               stderr);
    std::abort();
  }
  return *machine;
}

bool HasCurrent() { return g_current.load(std::memory_order_acquire) != nullptr; }

std::unique_ptr<Machine> SetCurrent(std::unique_ptr<Machine> machine) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_current.store(machine.get(), std::memory_order_release);
  std::swap(g_machine, machine);
  return machine;
}

bool HasSystemFolders(const Machine& machine, std::string* error) {
  // The programs keep their logs, temporary files and installs in the user's folders on C:; a
  // machine without them would fail later with faults that name something else.
  const std::optional<std::string> temp = machine.KnownFolderPath(KnownFolder::kTemp);
  if (!temp) {
    *error = machine.Root() + "/machine.json: drives: no drive C: (the system drive is required)";
    return false;
  }
  const uint32_t attributes = machine.GetAttributes(*temp);
  if (attributes == kInvalidFileAttributes || !(attributes & kFileAttributeDirectory)) {
    const std::string host = machine.ToHostPath(*temp).value_or(*temp);
    *error = machine.Root() + "/machine.json: drives.C: the user's folder " + host +
             " cannot be created";
    return false;
  }
  return true;
}

ScopedMachine::ScopedMachine(std::unique_ptr<Machine> machine)
    : previous_(SetCurrent(std::move(machine))) {}

ScopedMachine::~ScopedMachine() { SetCurrent(std::move(previous_)); }

}  // namespace platform
