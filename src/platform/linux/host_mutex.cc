// Named mutexes of the host machine.
//
// Each name has a lock file under <root>/run/mutex/. Every open handle holds a shared
// open-file-description lock on its first byte; the mutex exists while any handle does, as a
// Windows mutex exists while any handle to it is open. A probe takes the exclusive lock for an
// instant: if it gets it, no handle is open. The kernel drops the locks of a process that dies,
// however it dies, so a crashed holder never leaves a stale mutex behind. The lock files stay;
// they carry no state.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/linux/host_machine.h"
#include "platform/linux/host_util.h"
#include "platform/text.h"

namespace platform {
namespace {

class HostMutexHandle : public MutexHandle {
 public:
  HostMutexHandle(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~HostMutexHandle() override { close(fd_); }
  // Nothing here waits for a mutex, so ownership has no effect beyond the record of it.
  void Release() override { owned_ = false; }

 private:
  const int fd_;
  bool owned_;
};

bool LockByte(int fd, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  while (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

enum class Probe { kAbsent, kPresent, kBusy };

// kAbsent: we hold the exclusive lock (no other handle is open). kPresent: we hold a shared lock
// beside other handles. kBusy: another process is between its probe and its shared lock.
Probe TakeHandleLock(int fd) {
  if (LockByte(fd, F_WRLCK)) return Probe::kAbsent;
  if (LockByte(fd, F_RDLCK)) return Probe::kPresent;
  return Probe::kBusy;
}

// Retries while another process is inside its instant of exclusive probing; that window is a few
// system calls wide, so the wait is short even under load.
WinError OpenLockFile(const std::string& path, int* fd, Probe* probe) {
  *fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (*fd < 0) return WinErrorFromErrno(errno);
  for (int attempt = 0; attempt < 20000; ++attempt) {
    *probe = TakeHandleLock(*fd);
    if (*probe != Probe::kBusy) return kErrorSuccess;
    std::this_thread::sleep_for(std::chrono::microseconds(attempt < 100 ? 50 : 500));
  }
  close(*fd);
  *fd = -1;
  return kErrorTimeout;
}

}  // namespace

std::string HostMachine::MutexFile(std::string_view name) const {
  // The namespace prefix compares without regard to case; the rest of a mutex name is exact.
  char ns = 'l';
  if (name.size() >= 7 && EqualsIgnoreCase(name.substr(0, 7), "Global\\")) {
    ns = 'g';
    name.remove_prefix(7);
  } else if (name.size() >= 6 && EqualsIgnoreCase(name.substr(0, 6), "Local\\")) {
    name.remove_prefix(6);
  }
  std::string encoded = host::EncodeNameComponent(name);
  if (encoded.size() > 200) {
    encoded = fmt::format("{}~{:016x}", encoded.substr(0, 180), host::Fnv1a(name));
  }
  return fmt::format("{}/run/mutex/{}-{}.lock", root_, ns, encoded);
}

WinError HostMachine::OpenMutex(std::string_view name, std::unique_ptr<MutexHandle>* handle) {
  handle->reset();
  const std::string path = MutexFile(name);
  if (!host::Exists(path)) return kErrorFileNotFound;
  int fd;
  Probe probe;
  if (WinError e = OpenLockFile(path, &fd, &probe)) return e;
  if (probe == Probe::kAbsent) {
    close(fd);
    return kErrorFileNotFound;
  }
  *handle = std::make_unique<HostMutexHandle>(fd, false);
  return kErrorSuccess;
}

WinError HostMachine::CreateMutex(std::string_view name, bool initial_owner,
                                  std::unique_ptr<MutexHandle>* handle, bool* already_exists) {
  handle->reset();
  if (already_exists != nullptr) *already_exists = false;
  int fd;
  Probe probe;
  if (WinError e = OpenLockFile(MutexFile(name), &fd, &probe)) return e;
  if (probe == Probe::kAbsent && !LockByte(fd, F_RDLCK)) {
    // Turning our exclusive lock into a shared one is atomic; failing here is not expected.
    const WinError e = WinErrorFromErrno(errno);
    close(fd);
    return e;
  }
  const bool existed = probe == Probe::kPresent;
  if (already_exists != nullptr) *already_exists = existed;
  *handle = std::make_unique<HostMutexHandle>(fd, initial_owner && !existed);
  return kErrorSuccess;
}

}  // namespace platform
