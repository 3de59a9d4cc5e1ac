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

ScopedMachine::ScopedMachine(std::unique_ptr<Machine> machine)
    : previous_(SetCurrent(std::move(machine))) {}

ScopedMachine::~ScopedMachine() { SetCurrent(std::move(previous_)); }

}  // namespace platform
