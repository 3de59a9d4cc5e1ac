#pragma once

// The machine on a Linux host: a directory tree (the root) holding machine.json, the registry
// database, the drive directories and the run-time files of named mutexes.
//
//   <root>/machine.json    facts the host cannot answer the Windows way (see DefaultMachineJson)
//   <root>/registry.db     the registry (RegistryStore)
//   <root>/drives/c/       the default C: drive
//   <root>/run/mutex/      one lock file per named mutex
//
// Drive Z: is always the host's "/", so host paths outside every drive still have a Windows form.
// Z: reports the type fixed but no file-system name and no physical disk number (as a drive whose
// queries fail), so no product rule ever picks it as an install or data drive; machine.json may
// pin its other facts but not its path.
//
// Names compare without regard to ASCII case; other letters compare exactly.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"

namespace platform {

class RegistryStore;

// machine.json as a new machine gets it:
//   {"user": $USER (or "user"), "elevated": true, "nt_version": "10.0.19045",
//    "ansi_code_page": 936, "locale": "zh-CN", "opener": "xdg-open",
//    "drives": {"C": {"path": "drives/c", "type": "fixed", "fs": "NTFS", "bus": "SATA", "disk": 0,
//                     "seek_penalty": false, "trim": true, "rotation_rate": 1,
//                     "read_only": false, "free_bytes": null}}}
//
// Schema. Top level: "user" (text, a valid file name), "elevated" (bool or null: null or absent
// asks the host: effective uid 0), "nt_version" (text), "ansi_code_page" (0–65535), "locale"
// (text such as "zh-CN", or null: the host's LC_ALL/LANG), "opener" (host program, found through
// PATH when it has no "/", that opens URLs, documents and folders with the target as its one
// argument; "" means none), "drives" (object from letter to drive). Other keys are kept in
// MachineFacts::raw for the modules that read them.
// A drive given as null does not exist (Z: then keeps its defaults: it always exists).
// A drive: "path" (host directory, relative to the root unless absolute; required except for Z),
// "type" (unknown, no_root_dir, removable, fixed, remote, cdrom, ramdisk; default fixed), "fs"
// (text; absent or "" means the query fails), "bus" (Unknown, SCSI, ATAPI, ATA, 1394, SSA, Fibre,
// USB, RAID, iSCSI, SAS, SATA, SD, MMC, Virtual, FileBackedVirtual, Spaces, NVMe; any case),
// "disk" (physical disk number), "seek_penalty", "trim" (bool), "rotation_rate" (0–65535),
// "read_only" (bool), "free_bytes" (number, or null for the host's statvfs). For "bus",
// "seek_penalty", "trim", "rotation_rate" and "read_only" an absent key asks the host (the block
// device under the drive's directory) and null pins "the query fails"; an absent or null "disk"
// means the query fails.
nlohmann::json DefaultMachineJson();

// machine.json, checked. On failure returns false and sets *error to one line naming the fault
// ("line 3, column 5: syntax error …" or "drives.C.type: expected one of …"), without the file.
struct ParsedMachineJson {
  MachineFacts facts;                                // drives with host paths made absolute
  std::map<char, std::set<std::string>> drive_keys;  // keys present in each drive's object
};
bool ParseMachineJson(std::string_view text, const std::string& root, ParsedMachineJson* parsed,
                      std::string* error);

// The display adapters of a Linux host, from its DRM class directory (`drm_dir`, normally
// "/sys/class/drm"): one entry per connector ("card0-HDMI-A-1"), in name order, each describing
// the device of the connector's card as "<driver> (<vendor id>:<device id>)" ("i915 (8086:3e92)"),
// or "<card> display adapter" when the card's device tells nothing. Empty when the directory is
// missing (no DRM driver, a container).
std::vector<std::string> DrmDisplayAdapters(const std::string& drm_dir);

// The descriptor of a file this host opened (OpenFile); -1 for any other File.
int HostFileDescriptor(const File& file);

class HostMachine : public Machine {
 public:
  // Use Machine::Open.
  HostMachine(std::string root, ParsedMachineJson parsed, std::unique_ptr<RegistryStore> registry);
  ~HostMachine() override;

  const std::string& Root() const override { return root_; }
  const MachineFacts& Facts() const override { return facts_; }

  std::optional<std::string> ToHostPath(std::string_view path) const override;
  std::string ToWindowsPath(std::string_view host_path) const override;
  // An empty `cwd` stands for the process's current directory.
  std::string FullPath(std::string_view path, std::string_view cwd) const override;
  std::optional<std::string> KnownFolderPath(KnownFolder folder) const override;

  uint32_t GetAttributes(std::string_view path) const override;
  WinError SetReadOnly(std::string_view path, bool read_only) override;
  // Sets or clears the execute bits of the host mode, for each class that may read the file.
  WinError SetExecutable(std::string_view path, bool executable) override;
  WinError CreateDirectories(std::string_view path) override;
  WinError RemoveDirectory(std::string_view path) override;
  WinError RemoveFile(std::string_view path) override;
  WinError Rename(std::string_view from, std::string_view to, bool replace) override;
  WinError ListDirectory(std::string_view path, std::vector<DirEntry>* entries) const override;
  WinError ReadFile(std::string_view path, std::string* data) const override;
  WinError WriteFile(std::string_view path, std::string_view data) override;
  std::unique_ptr<File> OpenFile(std::string_view path, OpenMode mode, WinError* error) override;
  WinError FreeBytes(std::string_view path, uint64_t* bytes) const override;

  uint32_t LogicalDriveMask() const override;
  std::optional<DriveInfo> Drive(char letter) const override;

  // machine.json pins, each member alone; an absent member asks the host:
  //   "cpu": {"vendor_id": "GenuineIntel", "max_leaf": 22, "brand": "…", "vmx": true,
  //           "svm": false, "firmware_virtualization": true, "architecture": 9, "threads": 8,
  //           "avx": true, "avx2": true, "aes": true, "movbe": false, "slat": true}
  //   "processor_brand": "…" or null (the brand when "cpu" has none; null: no brand)
  //   "memory": {"installed_kib": 16777216 or null (the query fails), "total_bytes": …}
  //   "network_adapters": [{"name", "mac": "02:fc:00:00:00:01", "type": 6}]
  //   "disk_identity": {"serial", "model", "revision"}, or null (no drive answers)
  // The host answers from CPUID, /proc/cpuinfo and /dev/kvm (virtualization left on by the
  // firmware: the kernel drops "vmx"/"svm" from the flags otherwise; "ept"/"npt" for SLAT), the memory blocks under
  // /sys/devices/system/memory and sysinfo(2), getifaddrs with sysfs (adapters backed by a
  // device), and ATA IDENTIFY (HDIO_GET_IDENTITY) or sysfs for the first of up to 16 disks.
  WinError QueryCpu(CpuFacts* cpu) const override;
  WinError QueryMemory(MemoryFacts* memory) const override;
  WinError QueryNetworkAdapters(std::vector<NetworkAdapter>* adapters) const override;
  WinError QueryDiskIdentity(DiskIdentity* identity) const override;
  // machine.json's "display_adapters" (an array of texts, duplicates kept) when present, else
  // DrmDisplayAdapters("/sys/class/drm").
  WinError QueryDisplayAdapters(std::vector<std::string>* adapters) const override;
  // Linux has neither a security centre nor a screen of the machine's, and its firmware tables
  // are read by the wmic stand-in: these answer machine.json alone ("screen": {"width",
  // "height", "dpi_x", "dpi_y"}, "security_products": ["…"], "board_vendor": "…") and
  // kErrorNotSupported without it.
  WinError QueryScreen(ScreenFacts* screen) const override;
  WinError QuerySecurityProducts(std::vector<std::string>* names) const override;
  WinError QueryBoardVendor(std::string* vendor) const override;

  std::optional<std::string> EnvironmentVariable(std::string_view name) const override;
  bool StandardOutputIsTerminal() const override;  // isatty(1)

  // The child gets its own process group, so a time-out kills whatever it started as well.
  WinError RunHidden(std::string_view program, std::string_view parameters,
                     std::chrono::milliseconds timeout, std::string* output,
                     uint32_t* exit_code) override;

  // Kept in the registry where Windows keeps them (firewall.h).
  std::optional<FirewallRule> FindFirewallRule(std::string_view name) const override;
  WinError AddFirewallRule(const FirewallRule& rule) override;
  WinError UpdateFirewallRule(const FirewallRule& rule) override;
  WinError RemoveFirewallRule(std::string_view name) override;

  // The resources linked into this executable (resources.h).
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

  WinError OpenMutex(std::string_view name, std::unique_ptr<MutexHandle>* handle) override;
  WinError CreateMutex(std::string_view name, bool initial_owner,
                       std::unique_ptr<MutexHandle>* handle, bool* already_exists) override;

  // A program started without waiting is in Processes() by the time this returns. A program
  // killed by a signal exits with the code its Windows counterpart would give: 0xC0000005 for
  // SIGSEGV and SIGBUS, 0xC000001D for SIGILL, 0xC0000094 for SIGFPE, 3 for SIGABRT, 1 otherwise.
  // Documents, folders and URLs go to the opener (machine.json "opener") with the host path or
  // the URL as its one argument; no shell is involved. A relative name is looked for in the
  // working directory, then in C:\Windows\System32, with ".exe" added when it has no extension.
  WinError StartProcess(const StartOptions& options, uint32_t* exit_code) override;
  std::vector<ProcessInfo> Processes() const override;
  uint32_t CurrentProcessId() const override;
  bool IsElevated() const override;
  std::string ModulePath() const override;
  std::pair<std::string, std::string> UserLocale() const override;

  // dlopen with RTLD_NOW | RTLD_LOCAL: every symbol resolves at load, and none leaks into the
  // symbols of libraries loaded later.
  std::unique_ptr<Library> LoadLibrary(std::string_view path, WinError* error,
                                       std::string* detail) override;

  std::string SharedMemoryName(Namespace ns, std::string_view name) const override;
  // A POSIX shared-memory object under SharedMemoryName (host_shared_memory.cc).
  std::unique_ptr<SharedMemory> OpenSharedMemory(Namespace ns, std::string_view name, size_t size,
                                                 const SharedMemoryInit& init, WinError* error,
                                                 std::string* detail) override;

 private:
  struct Resolved {
    std::string host;        // host path
    const DriveInfo* drive;  // the drive it lies on
    std::string last_name;   // the last component as written (empty for a drive root)
  };
  // Maps a Windows path for a file operation. `write` refuses paths on a read-only drive
  // (kErrorWriteProtect). Fails with kErrorBadPathname for a path that is not drive-absolute,
  // kErrorInvalidName for a name Windows refuses, kErrorPathNotFound for an unknown drive.
  WinError Resolve(std::string_view path, bool write, Resolved* out) const;
  // The mutex lock file for a Windows mutex name.
  std::string MutexFile(std::string_view name) const;
  WinError OpenWithOpener(const std::string& target, const std::string& directory) const;
  WinError Spawn(const std::string& program, bool search_path, const std::vector<std::string>& args,
                 const std::string& directory, bool wait, uint32_t* exit_code,
                 uint32_t wait_ms = kWaitForever,
                 const std::function<bool()>& cancelled = nullptr) const;

  const std::string root_;
  MachineFacts facts_;
  const std::map<char, std::set<std::string>> drive_keys_;
  const std::unique_ptr<RegistryStore> registry_;
};

}  // namespace platform
