// The default install and data paths over pinned machine drives.

#include <gtest/gtest.h>

#include "common/drive_choice.h"
#include "common/global_config.h"
#include "platform/current_machine.h"
#include "support/test_machine.h"

namespace {

using nlohmann::json;
constexpr uint64_t kGiB = 1ull << 30;

// Describes one drive for TestMachine. An SSD has no seek penalty, has TRIM and reports rotation
// rate 1; a spinning disk reports 7200. By default the drive is writable NTFS on SATA.
json Drive(const char* path, int disk, bool ssd, uint64_t free_bytes, const char* fs = "NTFS",
           const char* bus = "SATA", bool read_only = false) {
  return {{"path", path},
          {"type", "fixed"},
          {"fs", fs},
          {"bus", bus},
          {"disk", disk},
          {"seek_penalty", !ssd},
          {"trim", ssd},
          {"rotation_rate", ssd ? 1 : 7200},
          {"read_only", read_only},
          {"free_bytes", free_bytes}};
}

struct Expected {
  std::string install_dir;
  std::string data_path;
  // 0 when no drive is recommended.
  char recommended_drive;
  std::vector<char> ssd_drives;
};

// Builds a machine from the drive table and runs InitDefaultPaths. The download directory always
// sits in data_path\Component.
void Check(const json& drives, const Expected& expected) {
  pelorin_test::TestMachine machine({{"drives", drives}});
  GlobalConfig config;
  config.InitDefaultPaths();
  EXPECT_EQ(config.install_dir, expected.install_dir);
  EXPECT_EQ(config.data_path, expected.data_path);
  EXPECT_EQ(config.download_directory, expected.data_path + "\\Component");
  EXPECT_EQ(config.recommended_drive, expected.recommended_drive);
  EXPECT_EQ(config.ssd_drives, expected.ssd_drives);
}

TEST(DefaultPathsTest, SmallSolidStateDriveLeavesTheChoiceToTheGeneralRule) {
  // 20 GiB and a little more is 20 whole GiB: not enough.
  Check({{"C", Drive("drives/c", 0, true, 20 * kGiB + 500'000'000)},
         {"D", Drive("drives/d", 1, false, 500 * kGiB)}},
        {"D:\\Program Files\\Veltrix\\Pelorin", "D:\\PelorinData", 0, {'C'}});
}

TEST(DefaultPathsTest, SolidStateDriveTakesTheInstallDataStaysOnTheLargestDrive) {
  // D, the SSD with 100 GiB free, gets the install and is recommended. The data goes to E, which
  // has the most free space. C is listed as an SSD but is not chosen.
  Check({{"C", Drive("drives/c", 0, true, 10 * kGiB)},
         {"D", Drive("drives/d", 1, true, 100 * kGiB)},
         {"E", Drive("drives/e", 2, false, 500 * kGiB)}},
        {"D:\\Program Files\\Veltrix\\Pelorin", "E:\\PelorinData", 'D', {'C', 'D'}});
}

TEST(DefaultPathsTest, NoWritableNtfsDriveFallsBackToC) {
  // D, E and F are each ruled out by one property: read-only, a USB bus, and exFAT. C is FAT32
  // too, yet it takes both paths as the fallback and is not listed as an SSD.
  Check({{"C", Drive("drives/c", 0, false, 300 * kGiB, "FAT32")},
         {"D", Drive("drives/d", 1, false, 300 * kGiB, "NTFS", "SATA", true)},
         {"E", Drive("drives/e", 2, false, 300 * kGiB, "NTFS", "USB")},
         {"F", Drive("drives/f", 3, false, 300 * kGiB, "exFAT")}},
        {"C:\\Program Files\\Veltrix\\Pelorin", "C:\\PelorinData", 0, {}});
}

TEST(DefaultPathsTest, EqualFreeSpaceGoesToTheLaterLetter) {
  // E's lower-case "ntfs" still counts, since E is the drive chosen.
  Check({{"C", Drive("drives/c", 0, false, 10 * kGiB)},
         {"D", Drive("drives/d", 1, false, 200 * kGiB, "ReFS")},
         {"E", Drive("drives/e", 2, false, 200 * kGiB, "ntfs")}},
        {"E:\\Program Files\\Veltrix\\Pelorin", "E:\\PelorinData", 0, {}});
}

// Partitions of one solid-state disk: the one with more free GiB wins, the first on a tie; the
// probe file is gone afterwards.
TEST(DriveChoiceTest, PartitionsOfOneDiskAndProbeFileCleanUp) {
  // Disk 0 holds C alone; disk 1 holds the three SSD partitions D, E and G.
  pelorin_test::TestMachine machine(
      {{"drives",
        {{"C", Drive("drives/c", 0, false, 10 * kGiB)},
         {"D", Drive("drives/d", 1, true, 40 * kGiB)},
         {"E", Drive("drives/e", 1, true, 40 * kGiB + 1000)},
         {"G", Drive("drives/g", 1, true, 60 * kGiB, "NTFS", "SATA")}}}});
  platform::Machine& m = platform::Current();
  drive_choice::DiskMap disks = drive_choice::BuildDiskMap(m);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[1], (std::vector<char>{'D', 'E', 'G'}));
  drive_choice::SolidState solid = drive_choice::FindSolidStateDisks(m, disks);
  EXPECT_EQ(solid.ssd_drives, (std::vector<char>{'D', 'E', 'G'}));
  // G has the most free space at 60 whole GiB. E's extra 1000 bytes leave it at 40 GiB, tied with
  // D.
  EXPECT_EQ(solid.best, 'G');
  EXPECT_EQ(solid.best_free_gib, 60u);
  // The probe writes pelorin_temp.txt on the drive and removes it again, as the next line checks.
  // Q does not exist, so it is not writable.
  EXPECT_TRUE(drive_choice::IsDriveWritable(m, 'D'));
  EXPECT_EQ(m.GetAttributes("D:\\pelorin_temp.txt"), platform::kInvalidFileAttributes);
  EXPECT_FALSE(drive_choice::IsDriveWritable(m, 'Q'));
}

}  // namespace
