#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "platform/linux/sqlite_file_locks.h"

namespace platform {
namespace {

using FcntlCall = int (*)(int, int, ...);

// Written once, before the replacement is installed.
FcntlCall g_sqlite_host_fcntl = nullptr;

std::mutex g_held_mutex;
std::set<std::string>* g_held_paths =
    new std::set<std::string>;  // guarded by g_held_mutex; never freed

bool IsHeldSqliteFile(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = readlink(link, target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return false;
  std::lock_guard lock(g_held_mutex);
  return g_held_paths->count(std::string(target, static_cast<size_t>(n))) != 0;
}

// SQLite's fcntl: record-lock requests on a held file become the same request on the open file
// description. SQLite never sets l_pid, which these requests must have as 0.
int LockingFcntl(int fd, int op, ...) {
  va_list args;
  va_start(args, op);
  void* arg = va_arg(args, void*);
  va_end(args);
  if ((op == F_SETLK || op == F_SETLKW || op == F_GETLK) && IsHeldSqliteFile(fd)) {
    auto* request = static_cast<struct flock*>(arg);
    struct flock own = *request;
    own.l_pid = 0;
    const int ofd_op = op == F_SETLK ? F_OFD_SETLK : op == F_SETLKW ? F_OFD_SETLKW : F_OFD_GETLK;
    const int result = g_sqlite_host_fcntl(fd, ofd_op, &own);
    if (op == F_GETLK && result == 0) *request = own;
    return result;
  }
  return g_sqlite_host_fcntl(fd, op, arg);
}

bool InstallLockingFcntl() {
  sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
  if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr ||
      vfs->xGetSystemCall == nullptr)
    return false;
  g_sqlite_host_fcntl = reinterpret_cast<FcntlCall>(vfs->xGetSystemCall(vfs, "fcntl"));
  if (g_sqlite_host_fcntl == nullptr) return false;
  // The unix VFS family shares one table of system calls, so this covers every variant.
  return vfs->xSetSystemCall(vfs, "fcntl", reinterpret_cast<sqlite3_syscall_ptr>(LockingFcntl)) ==
         SQLITE_OK;
}

}  // namespace

bool HoldLocksPerOpenFile(const std::string& db_path) {
  static const bool installed = InstallLockingFcntl();
  if (!installed) return false;
  // The names the descriptors will show: the file may not exist yet, its directory does.
  char real[PATH_MAX];
  std::string path = db_path;
  if (realpath(db_path.c_str(), real) != nullptr) {
    path = real;
  } else if (const size_t slash = db_path.rfind('/'); slash != std::string::npos) {
    const std::string dir = slash == 0 ? "/" : db_path.substr(0, slash);
    if (realpath(dir.c_str(), real) != nullptr) {
      path = std::string(real) + (std::string(real) == "/" ? "" : "/") + db_path.substr(slash + 1);
    }
  }
  std::lock_guard lock(g_held_mutex);
  g_held_paths->insert(path);
  g_held_paths->insert(path + "-shm");
  return true;
}

}  // namespace platform
