#pragma once

// Where to install: the drive rules over the machine's drives. The default install paths use
// them at start-up, the catalog request's machine description ("max_disk_size") and the probes use
// them again, so they live here once. None of them caches anything.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/machine.h"

namespace drive_choice {

// Physical disk number → letters of its fixed partitions (ascending); letters whose disk number
// cannot be queried are left out.
using DiskMap = std::map<uint32_t, std::vector<char>>;
DiskMap BuildDiskMap(platform::Machine& machine);

struct SolidState {
  std::vector<char> ssd_drives;  // every letter on a solid-state disk, disk by disk
  std::optional<char> best;      // the solid-state letter with the most free GiB
  uint64_t best_free_gib = 0;
};
// A disk counts as solid-state unless a query that answers says otherwise: a seek penalty, TRIM
// disabled, or a nominal rotation rate of 2 or more. Free space is compared in whole GiB; the
// first letter of a disk, and the first disk, win ties.
SolidState FindSolidStateDisks(platform::Machine& machine, const DiskMap& disks);

struct GeneralDrive {
  char letter = 'C';
  uint64_t free_bytes = 0;
};
// The general install drive: among fixed NTFS/ReFS drives C..Z not on USB, writable, with
// readable free space, the one with the most free bytes (a later letter wins a tie); C with 0
// bytes when none qualifies.
GeneralDrive ChooseInstallDrive(platform::Machine& machine);

// The drive root exists, is not read-only, and a small file can be created in it, written and
// deleted.
bool IsDriveWritable(platform::Machine& machine, char letter);

}  // namespace drive_choice
