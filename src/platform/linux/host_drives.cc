// Drives of the host machine: the facts machine.json pins, and host answers for the rest.

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include "platform/linux/host_machine.h"
#include "platform/linux/host_util.h"

namespace platform {
namespace {

// What the block device under a host directory says about itself.
struct BlockFacts {
  std::optional<bool> rotational;
  std::optional<bool> discard;
  std::optional<BusType> bus;
};

std::optional<uint64_t> ReadNumber(const std::string& path) {
  std::string text;
  if (!host::ReadHostFile(path, &text)) return std::nullopt;
  try {
    return std::stoull(text);
  } catch (...) {
    return std::nullopt;
  }
}

// /sys/dev/block/<major>:<minor> leads to the device of the file system holding `dir`; for a
// partition the disk is its parent, which carries the queue facts. Directories on file systems
// without a block device (tmpfs, overlay) answer nothing.
BlockFacts QueryBlockDevice(const std::string& dir) {
  BlockFacts facts;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || major(st.st_dev) == 0) return facts;
  std::string device =
      host::RealPath(fmt::format("/sys/dev/block/{}:{}", major(st.st_dev), minor(st.st_dev)));
  if (device.empty()) return facts;
  if (host::Exists(device + "/partition")) device = host::Dirname(device);
  if (auto rotational = ReadNumber(device + "/queue/rotational")) {
    facts.rotational = *rotational != 0;
  }
  if (auto discard = ReadNumber(device + "/queue/discard_max_bytes")) {
    facts.discard = *discard != 0;
  }
  const std::string name = host::Basename(device);
  if (device.find("/usb") != std::string::npos) {
    facts.bus = BusType::kUsb;
  } else if (name.rfind("nvme", 0) == 0) {
    facts.bus = BusType::kNvme;
  } else if (device.find("/ata") != std::string::npos) {
    facts.bus = BusType::kSata;
  } else if (device.find("/virtio") != std::string::npos) {
    facts.bus = BusType::kVirtual;
  }
  return facts;
}

std::optional<uint64_t> StatvfsFreeBytes(const std::string& path) {
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

}  // namespace

uint32_t HostMachine::LogicalDriveMask() const {
  uint32_t mask = 0;
  for (const auto& [letter, drive] : facts_.drives) mask |= 1u << (letter - 'A');
  return mask;
}

std::optional<DriveInfo> HostMachine::Drive(char letter) const {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  const auto it = facts_.drives.find(letter);
  if (it == facts_.drives.end()) return std::nullopt;
  DriveInfo drive = it->second;
  const std::set<std::string>& keys = drive_keys_.at(letter);
  const auto pinned = [&keys](const char* key) { return keys.count(key) != 0; };

  if (!drive.free_bytes) drive.free_bytes = StatvfsFreeBytes(drive.host_path);
  if (!pinned("read_only")) {
    struct statvfs vfs;
    drive.read_only = statvfs(drive.host_path.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY);
  }
  if (!pinned("seek_penalty") || !pinned("rotation_rate") || !pinned("trim") || !pinned("bus")) {
    const BlockFacts block = QueryBlockDevice(drive.host_path);
    if (!pinned("seek_penalty") && block.rotational) drive.seek_penalty = *block.rotational;
    // A non-rotating disk reports rate 1; a rotating one's speed is not known here, and a failed
    // query decides nothing.
    if (!pinned("rotation_rate") && block.rotational && !*block.rotational) drive.rotation_rate = 1;
    if (!pinned("trim") && block.discard) drive.trim = *block.discard;
    if (!pinned("bus") && block.bus) drive.bus = *block.bus;
  }
  return drive;
}

WinError HostMachine::FreeBytes(std::string_view path, uint64_t* bytes) const {
  Resolved r;
  if (WinError e = Resolve(path, false, &r)) return e;
  if (!host::IsDirectory(r.host)) {
    return host::Exists(r.host) ? kErrorDirectory : kErrorPathNotFound;
  }
  if (r.drive->free_bytes) {
    *bytes = *r.drive->free_bytes;
    return kErrorSuccess;
  }
  const std::optional<uint64_t> free = StatvfsFreeBytes(r.host);
  if (!free) return WinErrorFromErrno(errno);
  *bytes = *free;
  return kErrorSuccess;
}

}  // namespace platform
