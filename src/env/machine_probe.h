#pragma once

// The machine probes: processor and virtualization, hypervisor, base board, system version and
// architecture, install drives, the disk of the runtime's disk image, security products, and the
// device identifier of the maker's library. Results go back to callers or are cached in the
// registry under the product key (HKLM), where the report parameters read them.
//
// Every probe degrades to its "unknown" or default answer; none throws or stops the installer.
//
// A MachineProbe holds the once-per-process answers and owns the background threads it starts
// (the disk-image and security scans). The process-wide one (Instance()) lives until the process
// ends, so its threads are effectively detached; a test makes its own, whose destructor waits for
// its threads. All methods may be called from any thread. ProductPaths must be initialised.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/drive_choice.h"
#include "env/hidden_command.h"
#include "env/host_facts.h"
#include "env/probe_rules.h"

namespace env {

struct CpuVendorInfo {
  CpuVendor vendor = CpuVendor::kUnknown;
  std::string brand;
};

class MachineProbe {
 public:
  static MachineProbe& Instance();

  MachineProbe() = default;
  // Probes that give up on a hidden command (wmic) after `command_timeout` and answer unknown.
  explicit MachineProbe(std::chrono::milliseconds command_timeout)
      : command_timeout_(command_timeout) {}
  ~MachineProbe();  // waits for the threads it started
  MachineProbe(const MachineProbe&) = delete;
  MachineProbe& operator=(const MachineProbe&) = delete;

  // "wmic path Win32_ComputerSystem get HypervisorPresent"; once per object. A wmic that does
  // not answer within the command time-out is killed, and the state is unknown.
  int GetHyperVState();
  // CPUID VMX/SVM by vendor; once per object.
  int GetVtSupport();
  // Processor feature 21: virtualization enabled in firmware.
  bool IsVirtualizationFirmwareEnabled();
  int GetVtState();
  // "wmic BaseBoard get Manufacturer" with blanks and the header removed; once per object.
  std::string GetBaseBoardVendor();
  CpuVendorInfo GetCpuVendor();
  std::string GetNtVersion();     // "10.0.19045", or empty when unreadable
  std::string GetArchitecture();  // "x64", …

  // The rules shared with the default install paths (one implementation, common/drive_choice.h).
  drive_choice::SolidState FindSolidStateDisks();
  drive_choice::GeneralDrive ChooseInstallDrive();
  bool IsDriveWritable(char letter);

  // The first call starts the scan that writes "VDIImageDiscType" (1 when the disk-image
  // component's directory lies on a solid-state letter). Answers the stored value: missing → 0
  // (read again next time), present → kept for the object's life.
  int GetVdiDiscType();
  // In the store's process the first call starts the scan of installed security products that
  // writes "SecuritySoftwareType". Answers the stored value like GetVdiDiscType.
  int GetSecuritySoftwareType();

  // The virtualization record of the probe thread: "HyperVState" when known, then "VtState"
  // unless the support is unknown (and no hypervisor runs).
  void WriteVirtualizationRecord();

  // Waits for the scans this object started (tests, and an orderly shutdown).
  void JoinBackgroundThreads();

  // The scans themselves, run by the threads above; public for tests that run them in place.
  void RunVdiScan();
  void RunSecurityScan();

 private:
  const CpuFacts& Cpu();

  const std::chrono::milliseconds command_timeout_ = kHiddenCommandTimeout;

  std::once_flag cpu_once_;
  CpuFacts cpu_;  // written once under cpu_once_
  std::once_flag hyperv_once_;
  int hyperv_state_ = kUnknown;
  std::once_flag vt_once_;
  int vt_support_ = kUnknown;
  std::once_flag board_once_;
  std::string board_vendor_;

  std::mutex mutex_;  // guards the members below
  std::optional<int> vdi_disc_type_;
  std::optional<int> security_type_;
  bool vdi_started_ = false;
  bool security_started_ = false;
  // Whether this process is the store, asked once: the answer needs the executable's path, which
  // costs file-system look-ups, and GetSecuritySoftwareType runs for every analytics event.
  std::optional<bool> is_store_process_;
  std::vector<std::thread> threads_;
};

// The process-wide probes under the names the rest of the installer calls.
inline int GetHyperVState() { return MachineProbe::Instance().GetHyperVState(); }
inline int GetVtSupport() { return MachineProbe::Instance().GetVtSupport(); }
inline int GetVtState() { return MachineProbe::Instance().GetVtState(); }
inline std::string GetBaseBoardVendor() { return MachineProbe::Instance().GetBaseBoardVendor(); }
inline CpuVendorInfo GetCpuVendor() { return MachineProbe::Instance().GetCpuVendor(); }
inline std::string GetNtVersion() { return MachineProbe::Instance().GetNtVersion(); }
inline std::string GetArchitecture() { return MachineProbe::Instance().GetArchitecture(); }
inline int GetVdiDiscType() { return MachineProbe::Instance().GetVdiDiscType(); }
inline int GetSecuritySoftwareType() { return MachineProbe::Instance().GetSecuritySoftwareType(); }

// The security products the machine has installed, by display name
// (Machine::QuerySecurityProducts); nullopt when its security centre cannot be asked.
std::optional<std::vector<std::string>> InstalledSecurityProducts(const platform::Machine& machine);

// The NT version numbers of the machine ("nt_version"), or nullopt when they cannot be read.
struct NtVersion {
  uint32_t major = 0, minor = 0, build = 0;
};
std::optional<NtVersion> ReadNtVersion(const platform::MachineFacts& facts);

// File name of the running executable ("PelorinStore.exe").
std::string ExecutableFileName();
bool IsStoreProcess();  // the executable's name contains "PelorinStore", ignoring case

}  // namespace env
