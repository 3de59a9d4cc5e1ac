/*
 * Forwards each Machine operation to one target machine with a single delegating call that passes
 * arguments, out-parameters and results through untouched. A subclass that overrides one method
 * therefore changes only that call, and everything else behaves exactly as the target does. The
 * only state is the target pointer, plus the unique_ptr that keeps the target alive when the
 * wrapper owns it; both are set in the constructors and nothing in the class changes them
 * afterwards. Because the wrapper is itself a Machine, one wrapper can serve as the target of
 * another, so faults can be stacked.
 */
#pragma once

// A machine that forwards every operation to a target machine. Tests derive from it and override
// the one operation they want to fail (a registry write, a rename, a free-space query), then
// install the wrapper as the current machine:
//
//   class NoSpace : public platform::MachineWrapper {
//    public:
//     using MachineWrapper::MachineWrapper;
//     WinError FreeBytes(std::string_view, uint64_t* bytes) const override { ... }
//   };
//   platform::ScopedMachine scoped(std::make_unique<NoSpace>(&test_machine.machine()));
//
// The wrapper either owns its target or borrows it; a borrowed target must outlive the wrapper.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/machine.h"

namespace platform {

// Each override here makes one call through target_ and returns its result as is, so a derived
// class can inject a failure into one operation and leave the rest of the machine's behaviour
// intact.
class MachineWrapper : public Machine {
 public:
  // owned_ is declared before target_, so it is initialised first and owned_.get() already holds
  // the moved-in machine; if the two fields were reordered, target_ would be set to null.
  explicit MachineWrapper(std::unique_ptr<Machine> target)
      : owned_(std::move(target)), target_(owned_.get()) {}
  // owned_ stays empty here, so destroying the wrapper leaves the borrowed machine alone.
  explicit MachineWrapper(Machine* target) : target_(target) {}

  // This returns a non-const reference even from a const wrapper, because target_ is a plain
  // pointer. An override can use it to fall back to the real behaviour for the cases it does not
  // fake, for example by returning target().FreeBytes(path, bytes) for paths it leaves alone.
  Machine& target() const { return *target_; }

  // These return references owned by the target, so they remain valid only as long as the target
  // does.
  const std::string& Root() const override { return target_->Root(); }
  const MachineFacts& Facts() const override { return target_->Facts(); }

  std::optional<std::string> ToHostPath(std::string_view path) const override {
    return target_->ToHostPath(path);
  }
  std::string ToWindowsPath(std::string_view host_path) const override {
    return target_->ToWindowsPath(host_path);
  }
  std::string FullPath(std::string_view path, std::string_view cwd) const override {
    return target_->FullPath(path, cwd);
  }
  std::optional<std::string> KnownFolderPath(KnownFolder folder) const override {
    return target_->KnownFolderPath(folder);
  }

  uint32_t GetAttributes(std::string_view path) const override {
    return target_->GetAttributes(path);
  }
  WinError SetReadOnly(std::string_view path, bool read_only) override {
    return target_->SetReadOnly(path, read_only);
  }
  WinError SetExecutable(std::string_view path, bool executable) override {
    return target_->SetExecutable(path, executable);
  }
  WinError CreateDirectories(std::string_view path) override {
    return target_->CreateDirectories(path);
  }
  WinError RemoveDirectory(std::string_view path) override {
    return target_->RemoveDirectory(path);
  }
  WinError RemoveFile(std::string_view path) override { return target_->RemoveFile(path); }
  WinError Rename(std::string_view from, std::string_view to, bool replace) override {
    return target_->Rename(from, to, replace);
  }
  // The target fills *entries. Whatever the wrapper's caller had in the vector is handled however
  // the target handles it.
  WinError ListDirectory(std::string_view path, std::vector<DirEntry>* entries) const override {
    return target_->ListDirectory(path, entries);
  }
  WinError ReadFile(std::string_view path, std::string* data) const override {
    return target_->ReadFile(path, data);
  }
  WinError WriteFile(std::string_view path, std::string_view data) override {
    return target_->WriteFile(path, data);
  }
  // The File comes from the target. Reads and writes made through it therefore bypass any ReadFile
  // or WriteFile override in a derived wrapper; failing those needs an OpenFile override as well.
  std::unique_ptr<File> OpenFile(std::string_view path, OpenMode mode, WinError* error) override {
    return target_->OpenFile(path, mode, error);
  }
  WinError FreeBytes(std::string_view path, uint64_t* bytes) const override {
    return target_->FreeBytes(path, bytes);
  }

  uint32_t LogicalDriveMask() const override { return target_->LogicalDriveMask(); }
  std::optional<DriveInfo> Drive(char letter) const override { return target_->Drive(letter); }

  WinError QueryCpu(CpuFacts* cpu) const override { return target_->QueryCpu(cpu); }
  WinError QueryMemory(MemoryFacts* memory) const override { return target_->QueryMemory(memory); }
  WinError QueryNetworkAdapters(std::vector<NetworkAdapter>* adapters) const override {
    return target_->QueryNetworkAdapters(adapters);
  }
  WinError QueryDiskIdentity(DiskIdentity* identity) const override {
    return target_->QueryDiskIdentity(identity);
  }
  WinError QueryDisplayAdapters(std::vector<std::string>* adapters) const override {
    return target_->QueryDisplayAdapters(adapters);
  }
  WinError QueryScreen(ScreenFacts* screen) const override { return target_->QueryScreen(screen); }
  WinError QuerySecurityProducts(std::vector<std::string>* names) const override {
    return target_->QuerySecurityProducts(names);
  }
  WinError QueryBoardVendor(std::string* vendor) const override {
    return target_->QueryBoardVendor(vendor);
  }

  std::optional<std::string> EnvironmentVariable(std::string_view name) const override {
    return target_->EnvironmentVariable(name);
  }
  bool StandardOutputIsTerminal() const override { return target_->StandardOutputIsTerminal(); }

  WinError RunHidden(std::string_view program, std::string_view parameters,
                     std::chrono::milliseconds timeout, std::string* output,
                     uint32_t* exit_code) override {
    return target_->RunHidden(program, parameters, timeout, output, exit_code);
  }

  std::optional<FirewallRule> FindFirewallRule(std::string_view name) const override {
    return target_->FindFirewallRule(name);
  }
  WinError AddFirewallRule(const FirewallRule& rule) override {
    return target_->AddFirewallRule(rule);
  }
  WinError UpdateFirewallRule(const FirewallRule& rule) override {
    return target_->UpdateFirewallRule(rule);
  }
  WinError RemoveFirewallRule(std::string_view name) override {
    return target_->RemoveFirewallRule(name);
  }

  // The view points into data held by the target.
  std::optional<std::string_view> FindResource(std::string_view type, uint32_t id) const override {
    return target_->FindResource(type, id);
  }

  // Registry calls reach the target with the hive and key unchanged. An override that returns an
  // error without calling through leaves the target's registry untouched.
  WinError RegCreateKey(Hive hive, std::string_view key) override {
    return target_->RegCreateKey(hive, key);
  }
  bool RegKeyExists(Hive hive, std::string_view key) const override {
    return target_->RegKeyExists(hive, key);
  }
  WinError RegQueryValue(Hive hive, std::string_view key, std::string_view name,
                         RegValue* value) const override {
    return target_->RegQueryValue(hive, key, name, value);
  }
  WinError RegSetValue(Hive hive, std::string_view key, std::string_view name,
                       const RegValue& value) override {
    return target_->RegSetValue(hive, key, name, value);
  }
  WinError RegDeleteValue(Hive hive, std::string_view key, std::string_view name) override {
    return target_->RegDeleteValue(hive, key, name);
  }
  WinError RegDeleteKey(Hive hive, std::string_view key) override {
    return target_->RegDeleteKey(hive, key);
  }
  WinError RegEnumKeys(Hive hive, std::string_view key,
                       std::vector<std::string>* names) const override {
    return target_->RegEnumKeys(hive, key, names);
  }
  WinError RegEnumValues(Hive hive, std::string_view key,
                         std::vector<std::pair<std::string, RegValue>>* values) const override {
    return target_->RegEnumValues(hive, key, values);
  }

  WinError OpenMutex(std::string_view name, std::unique_ptr<MutexHandle>* handle) override {
    return target_->OpenMutex(name, handle);
  }
  WinError CreateMutex(std::string_view name, bool initial_owner,
                       std::unique_ptr<MutexHandle>* handle, bool* already_exists) override {
    return target_->CreateMutex(name, initial_owner, handle, already_exists);
  }

  WinError StartProcess(const StartOptions& options, uint32_t* exit_code) override {
    return target_->StartProcess(options, exit_code);
  }
  std::vector<ProcessInfo> Processes() const override { return target_->Processes(); }
  uint32_t CurrentProcessId() const override { return target_->CurrentProcessId(); }
  bool IsElevated() const override { return target_->IsElevated(); }
  std::string ModulePath() const override { return target_->ModulePath(); }
  std::pair<std::string, std::string> UserLocale() const override { return target_->UserLocale(); }

  std::unique_ptr<Library> LoadLibrary(std::string_view path, WinError* error,
                                       std::string* detail) override {
    return target_->LoadLibrary(path, error, detail);
  }

  std::string SharedMemoryName(Namespace ns, std::string_view name) const override {
    return target_->SharedMemoryName(ns, name);
  }
  // The init callback is handed on as is, so it runs against the segment the target opens, not
  // against the wrapper.
  std::unique_ptr<SharedMemory> OpenSharedMemory(Namespace ns, std::string_view name, size_t size,
                                                 const SharedMemoryInit& init, WinError* error,
                                                 std::string* detail) override {
    return target_->OpenSharedMemory(ns, name, size, init, error, detail);
  }

 private:
  // This is non-null only after the owning constructor. It is what keeps an owned target alive for
  // as long as the wrapper lives.
  std::unique_ptr<Machine> owned_;
  // Every forwarder dereferences this pointer. It points either into owned_ or at a borrowed
  // machine.
  Machine* target_;
};

}  // namespace platform
