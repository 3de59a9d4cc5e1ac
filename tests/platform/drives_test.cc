/*
 * Builds test machines from drive descriptions and checks what Machine reports about their drives.
 * Each Drive() field can be pinned by a value, left out to take its default or host answer, or
 * pinned to null so that its query fails. The checks cover the logical drive mask, the default C:
 * and Z: drives, drives removed by null, and a drive on a directory with no block device.
 */
#include <gtest/gtest.h>

#include "support/test_machine.h"

namespace platform {
namespace {

using pelorin_test::TestMachine;

TEST(DrivesTest, PinnedFactsComeBackAsPinned) {
  TestMachine tm({{"drives",
                   {{"D",
                     {{"path", "drives/d"},
                      {"type", "removable"},
                      {"fs", "FAT32"},
                      {"bus", "USB"},
                      {"disk", 1},
                      {"seek_penalty", true},
                      {"trim", false},
                      {"rotation_rate", 7200},
                      {"read_only", true},
                      {"free_bytes", 5000000000ULL}}},
                    {"E",
                     {{"path", "drives/e"},
                      {"seek_penalty", nullptr},
                      {"trim", nullptr},
                      {"rotation_rate", nullptr},
                      {"bus", nullptr}}}}}});
  Machine& m = tm.machine();
  // Bit n stands for the letter 'A' + n: C (2) is there by default, D (3) and E (4) are
  // configured, and Z (25) is always present, so the mask is 0x200001C.
  EXPECT_EQ(m.LogicalDriveMask(), (1u << 2) | (1u << 3) | (1u << 4) | (1u << 25));

  // The lookup ignores case: 'd' finds the drive configured as "D" and reports its letter in upper
  // case.
  const std::optional<DriveInfo> d = m.Drive('d');
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->letter, 'D');
  EXPECT_EQ(d->host_path, tm.root() + "/drives/d");
  EXPECT_EQ(d->type, DriveType::kRemovable);
  EXPECT_EQ(d->file_system, "FAT32");
  EXPECT_EQ(d->bus, BusType::kUsb);
  EXPECT_EQ(d->disk, 1u);
  EXPECT_EQ(d->seek_penalty, true);
  EXPECT_EQ(d->trim, false);
  EXPECT_EQ(d->rotation_rate, 7200);
  EXPECT_TRUE(d->read_only);
  EXPECT_EQ(d->free_bytes, 5000000000ULL);

  // null pins "the query fails" even where the host could answer; free space always answers.
  const std::optional<DriveInfo> e = m.Drive('E');
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->seek_penalty, std::nullopt);
  EXPECT_EQ(e->trim, std::nullopt);
  EXPECT_EQ(e->rotation_rate, std::nullopt);
  EXPECT_EQ(e->bus, std::nullopt);
  EXPECT_EQ(e->disk, std::nullopt);
  // Fields E leaves out take their defaults, a fixed drive with no file system name, rather than
  // copying D's values.
  EXPECT_EQ(e->type, DriveType::kFixed);
  EXPECT_EQ(e->file_system, "");
  EXPECT_TRUE(e->free_bytes.has_value());

  // A letter that no configuration names gives no drive at all, not an empty DriveInfo.
  EXPECT_EQ(m.Drive('Q'), std::nullopt);
}

TEST(DrivesTest, DefaultDrivesAndZ) {
  TestMachine tm;
  const std::optional<DriveInfo> c = tm.machine().Drive('C');
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->type, DriveType::kFixed);
  EXPECT_EQ(c->file_system, "NTFS");
  EXPECT_EQ(c->bus, BusType::kSata);
  EXPECT_EQ(c->disk, 0u);
  EXPECT_EQ(c->seek_penalty, false);
  EXPECT_EQ(c->trim, true);
  EXPECT_EQ(c->rotation_rate, 1);
  EXPECT_FALSE(c->read_only);
  EXPECT_TRUE(c->free_bytes.has_value());

  // Z: is the host's "/" and never looks like a disk an install could choose.
  const std::optional<DriveInfo> z = tm.machine().Drive('Z');
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->host_path, "/");
  EXPECT_EQ(z->file_system, "");
  EXPECT_EQ(z->disk, std::nullopt);

  // A drive given as null is gone; Z: stays.
  TestMachine no_c({{"drives", {{"C", nullptr}, {"Z", nullptr}}}});
  // Only Z's bit is left, because C was removed and the null given for Z is ignored.
  EXPECT_EQ(no_c.machine().LogicalDriveMask(), 1u << 25);
  // With no C: there is no place for Program Files, so that known folder has no path.
  EXPECT_EQ(no_c.machine().KnownFolderPath(KnownFolder::kProgramFiles), std::nullopt);
}

TEST(DrivesTest, DirectoryWithoutBlockDeviceAnswersNothing) {
  // /dev/shm is a tmpfs: no block device, so the solid-state queries fail.
  TestMachine tm({{"drives", {{"S", {{"path", "/dev/shm"}}}}}});
  const std::optional<DriveInfo> s = tm.machine().Drive('S');
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->seek_penalty, std::nullopt);
  EXPECT_EQ(s->rotation_rate, std::nullopt);
  EXPECT_EQ(s->trim, std::nullopt);
  EXPECT_TRUE(s->free_bytes.has_value());
}

}  // namespace
}  // namespace platform
