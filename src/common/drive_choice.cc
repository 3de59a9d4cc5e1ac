/*
 * Applies the drive rules through machine queries. IsFixed filters letters by the logical-drive
 * mask and the drive type. BuildDiskMap groups the fixed letters by physical disk.
 * FindSolidStateDisks classifies each disk and picks the roomiest solid-state letter.
 * ChooseInstallDrive scans C..Z through the file-system, bus, read-only, writability and
 * free-space checks. Every answer comes from fresh queries.
 */
#include "common/drive_choice.h"

#include <string>

#include "common/file_tree.h"
#include "platform/text.h"

namespace drive_choice {

namespace {

constexpr uint64_t kGiB = 1ull << 30;

bool IsFixed(platform::Machine& machine, char letter, std::optional<platform::DriveInfo>* info) {
  uint32_t mask = machine.LogicalDriveMask();
  // Bit 0 is A, so for D the test is 1 << 3.
  if (!(mask & (1u << (letter - 'A')))) return false;
  *info = machine.Drive(letter);
  return *info && (*info)->type == platform::DriveType::kFixed;
}

std::string Root(char letter) { return std::string(1, letter) + ":\\"; }

}  // namespace

DiskMap BuildDiskMap(platform::Machine& machine) {
  DiskMap disks;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::optional<platform::DriveInfo> info;
    // Letters whose disk number is unknown are skipped.
    if (!IsFixed(machine, letter, &info) || !info->disk) continue;
    disks[*info->disk].push_back(letter);
  }
  return disks;
}

SolidState FindSolidStateDisks(platform::Machine& machine, const DiskMap& disks) {
  SolidState result;
  for (const auto& [disk, letters] : disks) {
    // Every partition of one disk carries the disk's facts; the first answers for the disk.
    std::optional<platform::DriveInfo> info = machine.Drive(letters.front());
    bool solid = true;
    if (info) {
      // Each test applies only when its query answered, so unknown facts leave the disk
      // solid-state. A rotation rate of 1 still counts as solid-state.
      if (info->seek_penalty && *info->seek_penalty) solid = false;
      if (info->trim && !*info->trim) solid = false;
      if (info->rotation_rate && *info->rotation_rate >= 2) solid = false;
    }
    if (!solid) continue;
    std::optional<char> disk_best;
    uint64_t disk_best_gib = 0;
    for (char letter : letters) {
      // The letter is listed even when its free space cannot be read. Such a letter can never
      // become the best one.
      result.ssd_drives.push_back(letter);
      uint64_t bytes = 0;
      if (machine.FreeBytes(Root(letter), &bytes) != platform::kErrorSuccess) continue;
      // Whole GiB: 21.9 and 21.1 both give 21, so the earlier letter keeps its place through the
      // strict > below.
      uint64_t gib = bytes / kGiB;
      if (!disk_best || gib > disk_best_gib) {
        disk_best = letter;
        disk_best_gib = gib;
      }
    }
    // The strict > across disks lets the earlier disk win a tie.
    if (disk_best && (!result.best || disk_best_gib > result.best_free_gib)) {
      result.best = disk_best;
      result.best_free_gib = disk_best_gib;
    }
  }
  return result;
}

bool IsDriveWritable(platform::Machine& machine, char letter) {
  std::string root = Root(letter);
  uint32_t attributes = machine.GetAttributes(root);
  if (attributes == platform::kInvalidFileAttributes ||
      (attributes & platform::kFileAttributeReadOnly)) {
    return false;
  }
  // Only the write decides the result. The removal's result is ignored.
  std::string probe = JoinPath(root, "pelorin_temp.txt");
  // The same UTF-16 text with its terminating zero that the Windows build writes.
  std::u16string text =
      platform::Utf8ToUtf16("Veltrix移动应用引擎｜Powered by Veltrix Bridge Runtime");
  text.push_back(u'\0');
  std::string bytes;
  // Each UTF-16 unit, including the terminating zero, is written low byte first.
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  bool written = machine.WriteFile(probe, bytes) == platform::kErrorSuccess;
  machine.RemoveFile(probe);
  return written;
}

GeneralDrive ChooseInstallDrive(platform::Machine& machine) {
  std::optional<GeneralDrive> best;
  // A and B are never considered.
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    std::optional<platform::DriveInfo> info;
    if (!IsFixed(machine, letter, &info)) continue;
    if (!platform::EqualsIgnoreCase(info->file_system, "NTFS") &&
        !platform::EqualsIgnoreCase(info->file_system, "ReFS")) {
      continue;
    }
    if (info->bus && *info->bus == platform::BusType::kUsb) continue;
    if (info->read_only) continue;
    if (!IsDriveWritable(machine, letter)) continue;
    uint64_t bytes = 0;
    if (machine.FreeBytes(Root(letter), &bytes) != platform::kErrorSuccess) continue;
    // With >=, a later letter with equal free bytes replaces the earlier one.
    if (!best || bytes >= best->free_bytes) best = GeneralDrive{letter, bytes};
  }
  // When nothing qualifies, the result is the default: C with 0 bytes.
  return best.value_or(GeneralDrive{});
}

}  // namespace drive_choice
