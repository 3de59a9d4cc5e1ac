#pragma once

// The process-wide machine. Start-up opens one and installs it; tests install a fresh one per test
// (ScopedMachine). Product code calls Current() and never keeps the reference past the scope that
// installed it.

#include <memory>
#include <string>

#include "platform/machine.h"

namespace platform {

// The installed machine. Calling it when none is installed is a programming error (aborts with a
// message), so a missing start-up step shows at once instead of touching the host.
Machine& Current();
bool HasCurrent();

// Installs `machine` as the current one and returns the one it replaces (may be null).
std::unique_ptr<Machine> SetCurrent(std::unique_ptr<Machine> machine);

// Opens Machine::DefaultRoot() and installs it; refuses a machine without a drive C: whose user
// folders exist, which no program can run in. On failure prints nothing, returns false and sets
// *error to the one line to show.
bool OpenCurrentFromEnvironment(std::string* error);
// The check OpenCurrentFromEnvironment makes (each host's opener calls it): false with the line
// to show when the machine has no drive C: whose user folders exist.
bool HasSystemFolders(const Machine& machine, std::string* error);

// Installs a machine for the life of the scope, then restores the previous one.
class ScopedMachine {
 public:
  explicit ScopedMachine(std::unique_ptr<Machine> machine);
  ~ScopedMachine();
  ScopedMachine(const ScopedMachine&) = delete;
  ScopedMachine& operator=(const ScopedMachine&) = delete;

 private:
  std::unique_ptr<Machine> previous_;
};

}  // namespace platform
