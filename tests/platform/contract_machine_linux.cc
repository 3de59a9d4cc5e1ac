/*
 * Gives the contract tests a Linux machine: each ContractMachine owns a fresh TestMachine through
 * its Host. The fixed scratch directory and key suffice because every instance is a separate
 * machine, and the constructor creates the scratch directory.
 */
#include <fmt/format.h>

#include <atomic>

#include "contract_machine.h"
#include "support/test_machine.h"

namespace contract {

struct ContractMachine::Host {
  pelorin_test::TestMachine machine;
};

ContractMachine::ContractMachine() : host_(std::make_unique<Host>()) {
  scratch_ = R"(C:\Contract)";
  scratch_key_ = R"(Software\Pelorin Contract)";
  machine().CreateDirectories(scratch_);
}

// The whole machine goes with the test, scratch directory and registry included.
ContractMachine::~ContractMachine() = default;

platform::Machine& ContractMachine::machine() { return host_->machine.machine(); }

std::string ContractMachine::HelperPath() const {
  // The helper lives in the build's bin directory on the host, so its host path is turned into the
  // Windows form the contract uses.
  return host_->machine.machine().ToWindowsPath(std::string(PELORIN_BIN_DIR) + "/contract_helper");
}

}  // namespace contract

namespace contract {

bool ContractMachine::EnforcesReadOnly() const { return true; }

platform::WinError ContractMachine::MissingLibraryError() const {
  return platform::kErrorFileNotFound;
}

}  // namespace contract
