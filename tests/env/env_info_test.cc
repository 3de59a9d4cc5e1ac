// The machine description: its members, and that a build after the first one starts no process
// and queries no disk.
#include "env/env_info.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "common/product_paths.h"
#include "common/registry.h"
#include "env/graphic_info_detector.h"
#include "env/machine_probe.h"
#include "platform/current_machine.h"
#include "platform/machine_wrapper.h"
#include "support/test_machine.h"

namespace env {
namespace {

using platform::Hive;

// Counts the machine operations that reach disks or start programs.
class CountingMachine : public platform::MachineWrapper {
 public:
  using MachineWrapper::MachineWrapper;
  // Each free-space query is counted before it is passed to the wrapped machine; the override is
  // const, so the counter it bumps must be mutable.
  platform::WinError FreeBytes(std::string_view path, uint64_t* bytes) const override {
    ++disk_queries;
    return MachineWrapper::FreeBytes(path, bytes);
  }
  // A drive lookup reaches a disk as well, so it adds to the same counter as FreeBytes.
  std::optional<platform::DriveInfo> Drive(char letter) const override {
    ++disk_queries;
    return MachineWrapper::Drive(letter);
  }
  // Each program start is counted, including the wmic run that answers the hypervisor question.
  platform::WinError StartProcess(const platform::StartOptions& options,
                                  uint32_t* exit_code) override {
    ++process_starts;
    return MachineWrapper::StartProcess(options, exit_code);
  }
  // Mutable because the const overrides FreeBytes and Drive increment it; process_starts is bumped
  // only from the non-const StartProcess.
  mutable int disk_queries = 0;
  int process_starts = 0;
};

TEST(EnvInfoTest, MembersAndNoSlowWorkAfterTheFirstBuild) {
  // The pinned facts give the expected members: 16 << 20 KiB is 16777216 KiB, which is 16 GiB for
  // physical_memory, and 8 threads become cpu_core_number 8.
  pelorin_test::TestMachine test_machine({{"memory", {{"installed_kib", 16ull << 20}}},
                                          {"cpu",
                                           {{"threads", 8},
                                            {"vendor_id", "AuthenticAMD"},
                                            {"max_leaf", 16},
                                            {"brand", "AMD Ryzen 7"}}},
                                          {"locale", "zh-CN"}});
  // The raw pointer is taken before the wrapper is moved into ScopedMachine, which then owns it;
  // the counters stay readable through this pointer for as long as scoped lives.
  auto counting = std::make_unique<CountingMachine>(&test_machine.machine());
  CountingMachine* machine = counting.get();
  platform::ScopedMachine scoped(std::move(counting));
  ProductPaths& paths = ProductPaths::Instance();
  paths.Init("Pelorin");

  // wmic notes every run in a host file.
  std::string runs = test_machine.root() + "/wmic-runs";
  // The script appends one "run" line to a host file on each call and prints a FALSE hypervisor
  // answer, which yields hyperv_state 0.
  std::string system32 = *machine->KnownFolderPath(platform::KnownFolder::kSystem32);
  ASSERT_EQ(machine->CreateDirectories(system32), 0u);
  std::string wmic = test_machine.HostPath(system32 + "\\wmic.exe");
  std::ofstream(wmic) << "#!/bin/sh\necho run >> '" << runs
                      << "'\nprintf 'HypervisorPresent\\r\\nFALSE\\r\\n'\n";
  ::chmod(wmic.c_str(), 0755);

  // The number is written to HKLM and is expected back as the text "2300200001" in media_channel.
  ASSERT_TRUE(
      registry::WriteNumber(Hive::kLocalMachine, paths.ProductKey(), "ChannelId", 2300200001ull));
  // ClientType is written to HKCU so the second build can change it and show that it is read
  // again.
  ASSERT_TRUE(registry::WriteNumber(Hive::kCurrentUser, paths.ProductKey(), "ClientType", 4));
  ASSERT_TRUE(
      registry::WriteNumber(Hive::kCurrentUser, paths.SettingsKey(), "PreDownloadSwitch", 0));
  ASSERT_TRUE(registry::WriteText(Hive::kLocalMachine, paths.KeyOf(1), "Version", "2.1.0.5"));

  MachineProbe probe;
  GraphicInfoDetector::Options options;
  // The prober returns fixed facts, so no OpenGL context is created and graphics_model and
  // graphics_vendor come straight from these strings.
  options.prober = [] {
    return std::optional<OpenGlFacts>(
        OpenGlFacts{"Intel", "Intel(R) UHD Graphics 630", "4.6.0 - Build 31.0.101.2111", 4, 6});
  };
  GraphicInfoDetector graphics(options);
  EnvInfoBuilder builder(probe, graphics);

  // The first build does the slow work: disk queries and the wmic run.
  EnvInfo info = builder.Build();
  EXPECT_EQ(info.physical_memory, 16);
  EXPECT_EQ(info.cpu_core_number, 8);
  EXPECT_EQ(info.cpu_vendor, "AMD");
  EXPECT_EQ(info.cpu_model, "AMD Ryzen 7");
  EXPECT_EQ(info.locale, "zh-CN");
  EXPECT_EQ(info.client_type, 4);
  EXPECT_EQ(info.is_auto_pre_download, 0);
  // No store process is started here, so is_open_market is 0; RunningStoreIsSeen shows the
  // opposite case.
  EXPECT_EQ(info.is_open_market, 0);
  EXPECT_EQ(info.hyperv_state, 0);
  EXPECT_EQ(info.media_channel, "2300200001");
  EXPECT_EQ(info.pelorin_version, "2.1.0.5");
  EXPECT_EQ(info.pbox_version, "1.0.0.0");
  EXPECT_EQ(info.graphics_model, "Intel(R) UHD Graphics 630");
  EXPECT_EQ(info.graphics_vendor, "Intel");
  EXPECT_EQ(info.system_version, "10.0.19045");
  EXPECT_EQ(info.architecture, "x64");
  EXPECT_EQ(info.guid.size(), 32u);
  EXPECT_GT(info.max_disk_size, 0u);
  nlohmann::json json = ToJson(info);
  // The JSON form carries 26 keys, so adding or removing an EnvInfo member must change this count.
  EXPECT_EQ(json.size(), 26u);
  EXPECT_TRUE(json["max_disk_size"].is_number_unsigned());
  EXPECT_EQ(json["tovik"], "");

  // Counters are snapshotted after the first build so the second build can be checked for new slow
  // work.
  int disk_queries = machine->disk_queries;
  int starts = machine->process_starts;
  // Counts newline-terminated lines in the runs file; the script writes one line per wmic run.
  auto wmic_runs = [&] {
    std::ifstream in(runs);
    return std::count(std::istreambuf_iterator<char>(in), {}, '\n');
  };
  long runs_after_first = wmic_runs();
  EXPECT_GE(runs_after_first, 1);

  // The registry members are read again on every build, the rest is kept.
  ASSERT_TRUE(registry::WriteNumber(Hive::kCurrentUser, paths.ProductKey(), "ClientType", 2));
  // ClientType was just changed to 2 in HKCU; the new value shows up, while the disk and wmic
  // counts stay unchanged.
  EnvInfo again = builder.Build();
  EXPECT_EQ(again.client_type, 2);
  EXPECT_EQ(again.max_disk_size, info.max_disk_size);
  EXPECT_EQ(machine->disk_queries, disk_queries);
  EXPECT_EQ(machine->process_starts, starts);
  EXPECT_EQ(wmic_runs(), runs_after_first);
}

TEST(EnvInfoTest, RunningStoreIsSeen) {
  pelorin_test::TestMachine test_machine;
  ProductPaths::Instance().Init("Pelorin");
  std::string store = test_machine.HostPath("C:\\PelorinStore.exe");
  std::filesystem::copy_file("/bin/sleep", store);
  platform::StartOptions start;
  start.file = "C:\\PelorinStore.exe";
  start.parameters = "30";
  ASSERT_EQ(platform::Current().StartProcess(start, nullptr), 0u);

  MachineProbe probe;
  GraphicInfoDetector::Options options;
  options.prober = [] { return std::optional<OpenGlFacts>(); };
  GraphicInfoDetector graphics(options);
  EnvInfoBuilder builder(probe, graphics);
  EXPECT_EQ(builder.Build().is_open_market, 1);
  for (const platform::ProcessInfo& process : platform::Current().Processes()) {
    if (process.exe_name == "PelorinStore.exe") ::kill(static_cast<pid_t>(process.pid), SIGKILL);
  }
}

}  // namespace
}  // namespace env
