/*
 * Gives the contract tests the running Windows (or Wine) as their machine, opening it from the
 * environment only when none is current. The scratch directory under Temp and the key under a
 * shared parent are made unique by process id and tick count. The destructor removes the tree,
 * then the unique key depth-first, then the shared parent.
 */
#include <windows.h>

#include "platform/undo_windows_macros.h"

#include <fmt/format.h>

#include <stdexcept>
#include <vector>

#include "common/file_tree.h"
#include "contract_machine.h"
#include "platform/current_machine.h"

namespace contract {
namespace {

// Subkeys are deleted before their parent because RegDeleteKey refuses a key that still has
// subkeys, as RegistryKeepsTypedBytesAndIgnoresCase checks.
void RemoveKey(platform::Machine& machine, const std::string& key) {
  std::vector<std::string> children;
  if (machine.RegEnumKeys(platform::Hive::kCurrentUser, key, &children) == 0) {
    for (const std::string& child : children) RemoveKey(machine, key + "\\" + child);
  }
  machine.RegDeleteKey(platform::Hive::kCurrentUser, key);
}

}  // namespace

struct ContractMachine::Host {};

ContractMachine::ContractMachine() : host_(std::make_unique<Host>()) {
  std::string error;
  if (!platform::HasCurrent() && !platform::OpenCurrentFromEnvironment(&error)) {
    throw std::runtime_error("ContractMachine: " + error);
  }
  const std::string unique = fmt::format("{}-{}", GetCurrentProcessId(), GetTickCount64());
  scratch_ = *machine().KnownFolderPath(platform::KnownFolder::kTemp) + "\\pelorin-contract-" +
             unique;
  scratch_key_ = R"(Software\Pelorin Contract\)" + unique;
  machine().CreateDirectories(scratch_);
}

ContractMachine::~ContractMachine() {
  RemoveTree(machine(), scratch_);
  RemoveKey(machine(), scratch_key_);
  // The result is ignored, so the shared parent remains while another run's key is still under it.
  machine().RegDeleteKey(platform::Hive::kCurrentUser, R"(Software\Pelorin Contract)");
}

platform::Machine& ContractMachine::machine() { return platform::Current(); }

std::string ContractMachine::HelperPath() const {
  const std::string self = platform::Current().ModulePath();
  // The helper is expected in the same directory as the running test module.
  return self.substr(0, self.rfind('\\') + 1) + "contract_helper.exe";
}

}  // namespace contract

namespace contract {

bool ContractMachine::EnforcesReadOnly() const {
  // Wine is recognised by its wine_get_version export in ntdll.dll; plain Windows lacks that
  // export.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
}

platform::WinError ContractMachine::MissingLibraryError() const {
  return ERROR_MOD_NOT_FOUND;
}

}  // namespace contract
