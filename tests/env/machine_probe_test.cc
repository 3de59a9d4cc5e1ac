// Machine probes over pinned machine facts and canned wmic output in the machine's System32.
#include "env/machine_probe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "common/product_paths.h"
#include "common/registry.h"
#include "env/device_t36.h"
#include "env/graphic_info_detector.h"
#include "env/hidden_command.h"
#include "env/probe_thread.h"
#include "platform/current_machine.h"
#include "platform/machine_wrapper.h"
#include "support/test_machine.h"

namespace env {
namespace {

using platform::Hive;

class MachineProbeTest : public ::testing::Test {
 protected:
  // Each call gives a fresh machine with its own registry, so Stored values written before a
  // second Start are gone afterwards.
  void Start(nlohmann::json facts = {}) {
    machine_.reset();  // the old machine restores its predecessor first
    machine_ = std::make_unique<pelorin_test::TestMachine>(std::move(facts));
    ProductPaths::Instance().Init("Pelorin");
  }

  // A program of the machine's System32 that prints `output` (a shell script standing in for
  // the Windows program).
  void InstallProgram(const std::string& name, const std::string& script_body) {
    std::string system32 = *platform::Current().KnownFolderPath(platform::KnownFolder::kSystem32);
    ASSERT_EQ(platform::Current().CreateDirectories(system32), 0u);
    // HostPath maps the machine's System32 path to the host file that the script is written to.
    std::string host = machine_->HostPath(system32 + "\\" + name);
    std::ofstream(host) << "#!/bin/sh\n" << script_body << "\n";
    ::chmod(host.c_str(), 0755);
  }
  void InstallWmic(const std::string& output) {
    // The output is embedded inside printf single quotes, so escapes such as \r\n become CR LF,
    // and the text must contain no single quote.
    InstallProgram("wmic.exe", "printf '" + output + "'");
  }

  // Returns nullopt when the HKLM product key has no such value, which is how the tests tell "not
  // written" from 0.
  std::optional<uint64_t> Stored(const char* name) {
    return registry::ReadQword(Hive::kLocalMachine, ProductPaths::Instance().ProductKey(), name);
  }

  std::unique_ptr<pelorin_test::TestMachine> machine_;
};

TEST_F(MachineProbeTest, RunHiddenCommandCollectsOutputAndErrorOfAMachineProgram) {
  Start();
  InstallProgram("echoer.exe",
                 "printf 'out:%s\\n' \"$1\"; printf 'err\\n' >&2; "
                 "printf '%s' \"$PELORIN_MACHINE\"");
  // The quoted "two words" reaches the script as a single argument.
  std::string output = RunHiddenCommand("echoer \"two words\"");
  EXPECT_NE(output.find("out:two words\n"), std::string::npos);
  EXPECT_NE(output.find("err\n"), std::string::npos);
  // PELORIN_MACHINE carries the machine root to the child process.
  EXPECT_NE(output.find(machine_->root()), std::string::npos);  // the child joined this machine
  // A program that cannot be found gives an empty string rather than an error text.
  EXPECT_EQ(RunHiddenCommand("no-such-program /x"), "");
  // Much more than one pipe's worth arrives whole.
  InstallProgram("flood.exe", "head -c 300000 /dev/zero | tr '\\\\0' a");
  EXPECT_EQ(RunHiddenCommand("flood").size(), 300000u);
}

TEST_F(MachineProbeTest, WmicAnswersDecideHypervisorAndBoard) {
  Start();
  // Padding and doubled CRs around the answer are tolerated; a row reading "FALSE TRUE" answers 0.
  InstallWmic("HypervisorPresent  \\r\\r\\nFALSE TRUE\\r\\r\\n");
  MachineProbe probe;
  EXPECT_EQ(probe.GetHyperVState(), 0);
  InstallWmic("HypervisorPresent  \\r\\r\\nTRUE  \\r\\r\\n");
  EXPECT_EQ(probe.GetHyperVState(), 0);  // once per object
  // A new object runs the replaced wmic and sees TRUE.
  EXPECT_EQ(MachineProbe().GetHyperVState(), 1);

  InstallWmic("Manufacturer  \\r\\r\\nMicro-Star International Co., Ltd.  \\r\\r\\n");
  // All spaces are removed from the manufacturer, including the ones inside the name.
  EXPECT_EQ(MachineProbe().GetBaseBoardVendor(), "Micro-StarInternationalCo.,Ltd.");
}

TEST_F(MachineProbeTest, ProcessorFactsFromPinsAndHost) {
  Start({{"cpu",
          {{"vendor_id", "GenuineIntel"},
           {"max_leaf", 27},
           {"brand", "Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz"},
           {"vmx", true},
           {"firmware_virtualization", false},
           {"architecture", 12}}},
         {"nt_version", "10.0.22631"}});
  InstallWmic("HypervisorPresent\\r\\nFALSE\\r\\n");
  MachineProbe probe;
  CpuVendorInfo cpu = probe.GetCpuVendor();
  EXPECT_EQ(cpu.vendor, CpuVendor::kIntel);
  EXPECT_EQ(cpu.brand, "Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz");
  EXPECT_EQ(probe.GetVtSupport(), 1);
  EXPECT_EQ(probe.GetVtState(), 0);  // supported, but off in firmware, and no hypervisor
  EXPECT_EQ(probe.GetArchitecture(), "ARM64");
  EXPECT_EQ(probe.GetNtVersion(), "10.0.22631");

  // A non-numeric nt_version answers an empty string, while the architecture still comes from the
  // host and is never empty.
  Start({{"nt_version", "ten"}});
  MachineProbe host;
  EXPECT_EQ(host.GetNtVersion(), "");
  EXPECT_FALSE(host.GetArchitecture().empty());
}

TEST_F(MachineProbeTest, VirtualizationRecord) {
  // Neither Intel nor AMD: support unknown, so only the hypervisor state is written.
  Start({{"cpu", {{"vendor_id", "CentaurHauls"}, {"max_leaf", 4}}}});
  InstallWmic("HypervisorPresent\\r\\nFALSE\\r\\n");
  MachineProbe other;
  // Neither Intel nor AMD, so VT support is -1 (unknown).
  EXPECT_EQ(other.GetVtSupport(), -1);
  other.WriteVirtualizationRecord();
  EXPECT_EQ(Stored("HyperVState"), 0u);
  EXPECT_FALSE(Stored("VtState"));

  // A running hypervisor records 1 whatever the processor says.
  Start({{"cpu", {{"vendor_id", "CentaurHauls"}, {"max_leaf", 4}}}});
  InstallWmic("HypervisorPresent\\r\\nTRUE\\r\\n");
  MachineProbe hyperv;
  hyperv.WriteVirtualizationRecord();
  EXPECT_EQ(Stored("HyperVState"), 1u);
  // With HypervisorPresent TRUE, VtState is 1 even though support is unknown.
  EXPECT_EQ(Stored("VtState"), 1u);

  // AMD with SVM enabled in firmware; a wmic that cannot answer leaves the hypervisor unknown.
  Start({{"cpu",
          {{"vendor_id", "AuthenticAMD"},
           {"max_leaf", 16},
           {"svm", true},
           {"firmware_virtualization", true}}}});
  // An error text with no TRUE or FALSE answer leaves HyperVState unwritten, while SVM enabled in
  // firmware still records VtState 1.
  InstallWmic("ERROR:\\r\\nDescription = Invalid namespace\\r\\n");
  MachineProbe amd;
  amd.WriteVirtualizationRecord();
  EXPECT_FALSE(Stored("HyperVState"));
  EXPECT_EQ(Stored("VtState"), 1u);
}

TEST_F(MachineProbeTest, HangingWmicIsKilledAndTheHypervisorStaysUnknown) {
  Start();
  // wmic and a child of its own both hang; each writes its process id first.
  std::string pids = machine_->root() + "/wmic.pids";
  // Each run writes its own pid and then the pid of a 600-second background sleep before it hangs
  // in wait.
  InstallProgram("wmic.exe", "echo $$ >> " + pids + "; sleep 600 & echo $! >> " + pids +
                                 "; echo HypervisorPresent; wait");
  // The 500 ms limit is passed to the constructor and bounds each hidden wmic run.
  MachineProbe probe(std::chrono::milliseconds(500));
  EXPECT_EQ(probe.GetHyperVState(), -1);
  // The board query is a second wmic run that also times out; WriteVirtualizationRecord reuses the
  // cached -1 and starts none, which makes four pids in total.
  EXPECT_EQ(probe.GetBaseBoardVendor(), "");
  probe.WriteVirtualizationRecord();
  EXPECT_FALSE(Stored("HyperVState"));

  std::ifstream in(pids);
  int count = 0;
  for (pid_t pid; in >> pid; ++count) {
    // Gone or a zombie: either way it no longer runs (a killed process takes a moment to end).
    std::string line;
    // Polls for at most 500 × 10 ms = 5 s per pid.
    for (int i = 0; i < 500; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      line.clear();
      std::getline(stat, line);
      // An empty stat line means the process is gone; ") Z " is the state field after the command
      // name, which marks a zombie.
      if (line.empty() || line.find(") Z ") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(line.empty() || line.find(") Z ") != std::string::npos) << line;
  }
  EXPECT_EQ(count, 4);  // two runs, each wmic and its child
}

// A machine whose host queries and hidden programs fail.
class FailingHostMachine : public platform::MachineWrapper {
 public:
  using MachineWrapper::MachineWrapper;
  platform::WinError QueryCpu(platform::CpuFacts*) const override {
    return platform::kErrorNotSupported;
  }
  platform::WinError QueryMemory(platform::MemoryFacts*) const override {
    return platform::kErrorNotSupported;
  }
  // Hidden programs report file-not-found with empty output, so the installed wmic never runs.
  platform::WinError RunHidden(std::string_view, std::string_view, std::chrono::milliseconds,
                               std::string* output, uint32_t*) override {
    output->clear();
    return platform::kErrorFileNotFound;
  }
};

TEST_F(MachineProbeTest, FailingHostQueriesAndProgramsAnswerUnknown) {
  Start({{"cpu", {{"vendor_id", "GenuineIntel"}, {"max_leaf", 11}, {"vmx", true}}}});
  InstallWmic("HypervisorPresent\\r\\nTRUE\\r\\n");
  // The failing wrapper is installed after wmic, so both the host queries and the hidden runs
  // fail.
  platform::ScopedMachine scoped(std::make_unique<FailingHostMachine>(&machine_->machine()));
  MachineProbe probe;
  EXPECT_EQ(probe.GetHyperVState(), -1);
  EXPECT_EQ(probe.GetBaseBoardVendor(), "");
  EXPECT_EQ(probe.GetVtSupport(), -1);
  EXPECT_EQ(probe.GetVtState(), -1);
  EXPECT_EQ(probe.GetCpuVendor().vendor, CpuVendor::kUnknown);
  probe.WriteVirtualizationRecord();
  EXPECT_FALSE(Stored("HyperVState"));
  EXPECT_FALSE(Stored("VtState"));
  // When the memory query fails, PhysicalMemoryGib gives 0.
  EXPECT_EQ(PhysicalMemoryGib(ReadMemoryFacts(platform::Current())), 0);
}

TEST_F(MachineProbeTest, ProbeStepsSkipTheVirtualizationRecordOnWindows7) {
  Start({{"nt_version", "6.1.7601"},
         {"cpu", {{"vendor_id", "GenuineIntel"}, {"max_leaf", 11}, {"vmx", true}}}});
  InstallWmic("HypervisorPresent\\r\\nFALSE\\r\\n");
  MachineProbe probe;
  DeviceT36 t36;
  int probes = 0;
  GraphicInfoDetector::Options options;
  options.prober = [&]() -> std::optional<OpenGlFacts> {
    ++probes;
    return std::nullopt;
  };
  GraphicInfoDetector graphics(options);
  // On 6.1 the steps skip the virtualization record but still fetch graphics once; fetched() is
  // true even though the prober returned nothing.
  RunProbeSteps(probe, t36, graphics);
  EXPECT_FALSE(Stored("HyperVState"));
  EXPECT_FALSE(Stored("VtState"));
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(graphics.fetched());

  Start({{"nt_version", "10.0.19045"},
         {"cpu", {{"vendor_id", "GenuineIntel"}, {"max_leaf", 11}, {"vmx", true}}}});
  InstallWmic("HypervisorPresent\\r\\nFALSE\\r\\n");
  MachineProbe win10;
  GraphicInfoDetector graphics10(options);
  // The same DeviceT36 is reused, and on 10.0 both virtualization values are written.
  RunProbeSteps(win10, t36, graphics10);
  EXPECT_EQ(Stored("HyperVState"), 0u);
  EXPECT_TRUE(Stored("VtState"));
}

// The executable somewhere without "tovik.dll" beside it.
class ElsewhereMachine : public platform::MachineWrapper {
 public:
  using MachineWrapper::MachineWrapper;
  // ModulePath points to a directory that holds no tovik.dll until the test writes one.
  std::string ModulePath() const override { return "C:\\Installer\\PelorinInstaller.exe"; }
};

TEST_F(MachineProbeTest, MissingLibraryLeavesTheIdentifierEmptyAndWritesNothing) {
  Start();
  platform::ScopedMachine scoped(std::make_unique<ElsewhereMachine>(&machine_->machine()));
  DeviceT36 t36;
  EXPECT_EQ(t36.Load(), T36LoadResult::kMissing);
  EXPECT_EQ(t36.GetDeviceT36(), "");
  const std::string& key = ProductPaths::Instance().ProductKey();
  // The "none" default shows that neither hive received a T36 value.
  EXPECT_EQ(registry::ReadText(Hive::kLocalMachine, key, "T36", "none"), "none");
  EXPECT_EQ(registry::ReadText(Hive::kCurrentUser, key, "T36", "none"), "none");
  // A file that is not a library.
  ASSERT_EQ(platform::Current().CreateDirectories("C:\\Installer"), 0u);
  // A file that exists but is not a library gives kLoadFailed instead of kMissing.
  ASSERT_EQ(platform::Current().WriteFile("C:\\Installer\\tovik.dll", "not a library"), 0u);
  EXPECT_EQ(t36.Load(), T36LoadResult::kLoadFailed);
  EXPECT_EQ(t36.GetDeviceT36(), "");
}

TEST_F(MachineProbeTest, StoredIdentifierIsAnsweredWithoutTheLibrary) {
  Start();
  const std::string& key = ProductPaths::Instance().ProductKey();
  // The stored HKCU value is answered with no library present; once HKLM also holds one, the HKLM
  // value wins.
  ASSERT_TRUE(registry::WriteText(Hive::kCurrentUser, key, "T36", "t36-from-hkcu"));
  DeviceT36 t36;
  EXPECT_EQ(t36.GetDeviceT36(), "t36-from-hkcu");
  ASSERT_TRUE(registry::WriteText(Hive::kLocalMachine, key, "T36", "t36-from-hklm"));
  EXPECT_EQ(t36.GetDeviceT36(), "t36-from-hklm");
}

nlohmann::json Drive(const std::string& path, const std::string& fs, const std::string& bus,
                     uint64_t free_gib, int disk) {
  // Seek penalty, no TRIM and 7200 rpm describe a spinning disk; free space is free_gib << 30
  // bytes, so 60 gives 64424509440.
  return {{"path", path},       {"type", "fixed"},
          {"fs", fs},           {"bus", bus},
          {"disk", disk},       {"seek_penalty", true},
          {"trim", false},      {"rotation_rate", 7200},
          {"read_only", false}, {"free_bytes", free_gib << 30}};
}

TEST_F(MachineProbeTest, InstallDriveSkipsUsbReadOnlyAndFat32) {
  nlohmann::json drives = {
      {"C", Drive("drives/c", "NTFS", "SATA", 50, 0)},
      {"D", Drive("drives/d", "NTFS", "USB", 900, 1)},
      {"E", Drive("drives/e", "NTFS", "SATA", 800, 2)},
      {"F", Drive("drives/f", "FAT32", "SATA", 700, 3)},
      {"G", Drive("drives/g", "ReFS", "NVMe", 60, 4)},
  };
  // Skipping D (USB), E (now read-only) and F (FAT32) leaves C with 50 GiB and G with 60 GiB; G is
  // the expected choice.
  drives["E"]["read_only"] = true;
  Start({{"drives", drives}});
  MachineProbe probe;
  drive_choice::GeneralDrive best = probe.ChooseInstallDrive();
  EXPECT_EQ(best.letter, 'G');
  EXPECT_EQ(best.free_bytes, uint64_t{60} << 30);
  EXPECT_TRUE(probe.IsDriveWritable('C'));
  EXPECT_FALSE(probe.IsDriveWritable('E'));
  // Every drive built by Drive has a seek penalty and no TRIM, so none counts as solid state.
  EXPECT_TRUE(probe.FindSolidStateDisks().ssd_drives.empty());
}

TEST_F(MachineProbeTest, DiskImageTypeFollowsTheSolidStateLetters) {
  for (bool solid : {true, false}) {
    SCOPED_TRACE(solid);
    nlohmann::json c = Drive("drives/c", "NTFS", "NVMe", 100, 0);
    // No seek penalty, TRIM on and a rotation rate of 1 mark C as solid state.
    if (solid) c.update({{"seek_penalty", false}, {"trim", true}, {"rotation_rate", 1}});
    Start({{"drives", {{"C", c}}}});
    MachineProbe probe;
    probe.RunVdiScan();
    EXPECT_EQ(Stored("VDIImageDiscType"), solid ? 1u : 0u);
    EXPECT_EQ(probe.GetVdiDiscType(), solid ? 1 : 0);
    // The background scan is joined before the next Start replaces the machine it uses.
    probe.JoinBackgroundThreads();
  }
  // Nothing stored yet: 0, and the scan the first call starts stores the answer.
  nlohmann::json c = Drive("drives/c", "NTFS", "NVMe", 100, 0);
  c.update({{"seek_penalty", false}, {"trim", true}, {"rotation_rate", 1}});
  Start({{"drives", {{"C", c}}}});
  MachineProbe probe;
  EXPECT_EQ(probe.GetVdiDiscType(), 0);
  // The scan started by the first call stores its answer, so the next call reads 1.
  probe.JoinBackgroundThreads();
  EXPECT_EQ(probe.GetVdiDiscType(), 1);
}

TEST_F(MachineProbeTest, SecurityProductsAreScannedFromTheMachine) {
  Start({{"security_products", {"360安全卫士", "360杀毒", "火绒安全"}}});
  MachineProbe probe;
  EXPECT_EQ(probe.GetSecuritySoftwareType(), 0);  // not the store: no scan, nothing stored
  EXPECT_FALSE(Stored("SecuritySoftwareType"));
  probe.RunSecurityScan();
  // The scan stores the type in HKLM, and the getter then answers the stored value.
  EXPECT_EQ(Stored("SecuritySoftwareType"), 10010u);
  EXPECT_EQ(probe.GetSecuritySoftwareType(), 10010);

  // A machine whose security centre cannot be asked writes nothing.
  Start();
  MachineProbe none;
  // A machine with no security_products fact stores nothing.
  none.RunSecurityScan();
  EXPECT_FALSE(Stored("SecuritySoftwareType"));
}

}  // namespace
}  // namespace env
