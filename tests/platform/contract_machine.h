#pragma once

// The machine a contract test runs against, as platform::Current(): on Linux a fresh machine in a
// temporary directory; on Windows the running Windows itself. Either way the test works inside
// `scratch()` (a Windows-form directory of its own, removed afterwards) and under the registry key
// `scratch_key()` of HKEY_CURRENT_USER (removed afterwards), so runs never meet.

#include <memory>
#include <string>

#include "platform/machine.h"

namespace contract {

class ContractMachine {
 public:
  ContractMachine();
  ~ContractMachine();
  ContractMachine(const ContractMachine&) = delete;
  ContractMachine& operator=(const ContractMachine&) = delete;

  platform::Machine& machine();
  const std::string& scratch() const { return scratch_; }
  const std::string& scratch_key() const { return scratch_key_; }
  // Windows-form path of the helper program (contract_helper.cc).
  std::string HelperPath() const;
  // Whether a read-only file refuses writes here. Wine keeps the attribute as the file's Unix
  // mode, which root writes through, so under Wine only the attribute itself is checked.
  bool EnforcesReadOnly() const;
  // What LoadLibrary answers for a file that is not there: Windows' loader says
  // ERROR_MOD_NOT_FOUND (126); the Linux machine has always said kErrorFileNotFound, which the
  // product's logs show, and is left so.
  platform::WinError MissingLibraryError() const;

 private:
  struct Host;
  std::unique_ptr<Host> host_;
  std::string scratch_;
  std::string scratch_key_;
};

}  // namespace contract
