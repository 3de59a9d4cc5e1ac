#pragma once

// The machine on Windows: the running Windows itself. Paths are the real ones (C: is C:), the
// registry is the registry (64-bit view), mutexes and shared memory are kernel objects, programs
// start through CreateProcessW and ShellExecuteExW.
//
// The root (PELORIN_MACHINE, else %LOCALAPPDATA%\Pelorin\machine) holds only an optional
// machine.json of pins, read as the Linux machine reads it: its facts that Windows answers itself
// (user, elevation, NT version, code page, drives) are ignored here, the others (screen, proxy,
// security products, locale, cpu/memory/adapter/disk pins) are kept in MachineFacts::raw; the
// fact queries below apply the cpu, screen, display adapter, security product and board pins. A test pins what Windows would answer otherwise through it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"

namespace platform {

class WinMachine : public Machine {
 public:
  // Use Machine::Open.
  WinMachine(std::string root, MachineFacts facts);
  ~WinMachine() override;

  const std::string& Root() const override { return root_; }
  const MachineFacts& Facts() const override { return facts_; }

  // Host paths are Windows paths: both directions only normalise.
  std::optional<std::string> ToHostPath(std::string_view path) const override;
  std::string ToWindowsPath(std::string_view host_path) const override;
  std::string FullPath(std::string_view path, std::string_view cwd) const override;
  // SHGetKnownFolderPath; kTemp is GetTempPathW.
  std::optional<std::string> KnownFolderPath(KnownFolder folder) const override;

  uint32_t GetAttributes(std::string_view path) const override;
  WinError SetReadOnly(std::string_view path, bool read_only) override;
  WinError SetExecutable(std::string_view path, bool executable) override;  // nothing to mark
  WinError CreateDirectories(std::string_view path) override;
  WinError RemoveDirectory(std::string_view path) override;
  WinError RemoveFile(std::string_view path) override;
  WinError Rename(std::string_view from, std::string_view to, bool replace) override;
  WinError ListDirectory(std::string_view path, std::vector<DirEntry>* entries) const override;
  WinError ReadFile(std::string_view path, std::string* data) const override;
  WinError WriteFile(std::string_view path, std::string_view data) override;
  // CreateFileW sharing read, write and delete with other openers, as the product's files are
  // shared between its processes; kAppend opens with FILE_APPEND_DATA only.
  std::unique_ptr<File> OpenFile(std::string_view path, OpenMode mode, WinError* error) override;
  WinError FreeBytes(std::string_view path, uint64_t* bytes) const override;

  uint32_t LogicalDriveMask() const override;
  // GetDriveTypeW, GetVolumeInformationW, and the storage property queries on the volume
  // (bus, seek penalty, TRIM, device number).
  std::optional<DriveInfo> Drive(char letter) const override;

  WinError QueryCpu(CpuFacts* cpu) const override;
  WinError QueryMemory(MemoryFacts* memory) const override;
  WinError QueryNetworkAdapters(std::vector<NetworkAdapter>* adapters) const override;
  WinError QueryDiskIdentity(DiskIdentity* identity) const override;
  // EnumDisplayDevicesW; the primary screen from GetSystemMetrics and the screen DC's
  // LOGPIXELSX/Y (what this process sees: 96 unless it declares itself DPI-aware); WMI
  // ROOT\SecurityCenter2 AntiVirusProduct on a thread of its own; SMBIOS through
  // GetSystemFirmwareTable('RSMB'). Each pinned by machine.json as on Linux.
  WinError QueryDisplayAdapters(std::vector<std::string>* adapters) const override;
  WinError QueryScreen(ScreenFacts* screen) const override;
  WinError QuerySecurityProducts(std::vector<std::string>* names) const override;
  WinError QueryBoardVendor(std::string* vendor) const override;

  std::optional<std::string> EnvironmentVariable(std::string_view name) const override;
  bool StandardOutputIsTerminal() const override;

  // The child runs in a job object, so a time-out ends whatever it started as well.
  WinError RunHidden(std::string_view program, std::string_view parameters,
                     std::chrono::milliseconds timeout, std::string* output,
                     uint32_t* exit_code) override;

  // The Windows Firewall policy (INetFwPolicy2).
  std::optional<FirewallRule> FindFirewallRule(std::string_view name) const override;
  WinError AddFirewallRule(const FirewallRule& rule) override;
  WinError UpdateFirewallRule(const FirewallRule& rule) override;
  WinError RemoveFirewallRule(std::string_view name) override;

  // FindResourceW in the executable's image (resources.h).
  std::optional<std::string_view> FindResource(std::string_view type, uint32_t id) const override;

  WinError RegCreateKey(Hive hive, std::string_view key) override;
  bool RegKeyExists(Hive hive, std::string_view key) const override;
  WinError RegQueryValue(Hive hive, std::string_view key, std::string_view name,
                         RegValue* value) const override;
  WinError RegSetValue(Hive hive, std::string_view key, std::string_view name,
                       const RegValue& value) override;
  WinError RegDeleteValue(Hive hive, std::string_view key, std::string_view name) override;
  WinError RegDeleteKey(Hive hive, std::string_view key) override;
  WinError RegEnumKeys(Hive hive, std::string_view key,
                       std::vector<std::string>* names) const override;
  WinError RegEnumValues(Hive hive, std::string_view key,
                         std::vector<std::pair<std::string, RegValue>>* values) const override;

  // CreateMutexW / OpenMutexW (SYNCHRONIZE).
  WinError OpenMutex(std::string_view name, std::unique_ptr<MutexHandle>* handle) override;
  WinError CreateMutex(std::string_view name, bool initial_owner,
                       std::unique_ptr<MutexHandle>* handle, bool* already_exists) override;

  // Programs through CreateProcessW (so the exit code can be waited for), everything else through
  // ShellExecuteExW with the verb "open".
  WinError StartProcess(const StartOptions& options, uint32_t* exit_code) override;
  // Every process of the session (CreateToolhelp32Snapshot): on Windows the machine is the host.
  std::vector<ProcessInfo> Processes() const override;
  uint32_t CurrentProcessId() const override;
  bool IsElevated() const override;  // the process token's elevation
  std::string ModulePath() const override;
  std::pair<std::string, std::string> UserLocale() const override;

  std::unique_ptr<Library> LoadLibrary(std::string_view path, WinError* error,
                                       std::string* detail) override;

  // "Global\pelorin-<hash of the root>-<name>" (or Local\…): kernel object names of this machine.
  std::string SharedMemoryName(Namespace ns, std::string_view name) const override;
  std::unique_ptr<SharedMemory> OpenSharedMemory(Namespace ns, std::string_view name, size_t size,
                                                 const SharedMemoryInit& init, WinError* error,
                                                 std::string* detail) override;

 private:
  const std::string root_;
  MachineFacts facts_;
};

}  // namespace platform
