// The probes with the real peer stand-ins: wmic and dxdiag installed into the machine's System32,
// and tovik.dll beside the executable (both build into the same folder as this test).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "common/product_paths.h"
#include "common/registry.h"
#include "env/device_t36.h"
#include "env/graphic_info_detector.h"
#include "env/machine_probe.h"
#include "platform/current_machine.h"
#include "support/test_machine.h"

namespace env {
namespace {

using platform::Hive;

class PeersProbeTest : public ::testing::Test {
 protected:
  void Start(nlohmann::json facts) {
    machine_.reset();  // the old machine restores its predecessor first
    machine_ = std::make_unique<pelorin_test::TestMachine>(std::move(facts));
    ProductPaths::Instance().Init("Pelorin");
    std::string system32 = *platform::Current().KnownFolderPath(platform::KnownFolder::kSystem32);
    // CreateDirectories reports a Windows error code, and zero means success. The copies below
    // need the System32 folder to exist.
    ASSERT_EQ(platform::Current().CreateDirectories(system32), 0u);
    for (const char* program : {"wmic.exe", "dxdiag.exe"}) {
      std::filesystem::copy_file(std::string(PELORIN_BIN_DIR) + "/" + program,
                                 machine_->HostPath(system32 + "\\" + program));
    }
  }
  std::unique_ptr<pelorin_test::TestMachine> machine_;
};

TEST_F(PeersProbeTest, WmicStandInAnswersTheHypervisorAndBoardQueries) {
  // Runs once with the hypervisor absent and once with it present. A present hypervisor reads as
  // 1, an absent one as 0.
  for (bool present : {false, true}) {
    Start({{"hypervisor_present", present}, {"board_vendor", "Micro-Star International"}});
    MachineProbe probe;
    EXPECT_EQ(probe.GetHyperVState(), present ? 1 : 0);
    // The vendor comes back with its blanks removed, as ParseBaseBoardVendor does with the raw
    // output.
    EXPECT_EQ(probe.GetBaseBoardVendor(), "Micro-StarInternational");
  }
}

TEST_F(PeersProbeTest, HangingWmicStandInLeavesTheHypervisorUnknown) {
  Start({{"wmic_hang", true}, {"hypervisor_present", true}});
  MachineProbe probe(std::chrono::milliseconds(500));
  EXPECT_EQ(probe.GetHyperVState(), -1);
  EXPECT_EQ(probe.GetBaseBoardVendor(), "");
}

// The report lies under the user's profile, so a user name with a space is part of its path.
class DxdiagUserTest : public PeersProbeTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DxdiagUserTest, DxdiagStandInReportFeedsTheSecondCard) {
  Start({{"user", GetParam()},
         {"display_devices",
          {{{"card_name", "Intel(R) UHD Graphics 620"},
            {"manufacturer", "Intel Corporation"},
            {"driver_version", "27.20.100.8681"},
            {"driver_date", "9/2/2020 8:00:00 PM"}},
           {{"card_name", "AMD Radeon RX 640"},
            {"manufacturer", "Advanced Micro Devices, Inc."},
            {"driver_version", "27.20.1034.6"},
            {"driver_date", "5/3/2020"}}}}});
  GraphicInfoDetector::Options options;
  // The prober replaces the real OpenGL query and reports the Intel card. The report entry matched
  // to it is therefore the first display device, and the AMD entry becomes the second card.
  options.prober = [] {
    return std::optional<OpenGlFacts>(
        OpenGlFacts{"Intel", "Intel(R) UHD Graphics 620", "4.6.0 - Build 27.20.100.8681", 4, 6});
  };
  // A zero delay lets the diagnostic run at once.
  options.diagnostic_delay = std::chrono::milliseconds(0);
  GraphicInfoDetector detector(options);
  detector.FetchOpenglInfo();
  // The OpenGL facts are fetched first, so the diagnostic has a vendor and renderer to match
  // against. The getters are read only after JoinDiagnostic returns.
  detector.DelayGetSecondGraphicCardInfo();
  detector.JoinDiagnostic();
  EXPECT_EQ(detector.driver_version(), "27.20.100.8681");
  EXPECT_EQ(detector.driver_date(), "9/2/2020 8:00:00 PM");
  EXPECT_EQ(detector.second_renderer(), "AMD Radeon RX 640");
  EXPECT_EQ(detector.second_vendor(), "Advanced Micro Devices, Inc.");
  EXPECT_EQ(detector.card_count(), 2);
  // Nothing written beside the profile under the first word of the user name.
  EXPECT_EQ(platform::Current().GetAttributes("C:\\Users\\John"), platform::kInvalidFileAttributes);
}

INSTANTIATE_TEST_SUITE_P(Users, DxdiagUserTest, ::testing::Values("user", "John Doe"));

TEST_F(PeersProbeTest, DeviceIdentifierLibraryBesideTheExecutable) {
  Start(nlohmann::json::object());
  DeviceT36 t36;
  ASSERT_EQ(t36.Load(), T36LoadResult::kLoaded);
  std::string id = t36.GetDeviceT36();
  // The identifier starts with "t36-" and is 36 characters long in total.
  EXPECT_EQ(id.rfind("t36-", 0), 0u) << id;
  EXPECT_EQ(id.size(), 36u);
  const std::string& key = ProductPaths::Instance().ProductKey();
  // The same identifier is stored under the product key in both the machine hive and the user
  // hive.
  EXPECT_EQ(registry::ReadText(Hive::kLocalMachine, key, "T36", ""), id);
  EXPECT_EQ(registry::ReadText(Hive::kCurrentUser, key, "T36", ""), id);
  EXPECT_EQ(t36.Query(), id);  // kept
}

}  // namespace
}  // namespace env
