// Files and directories of the host machine, answering with the Windows error of each failure.
//
// The read-only attribute is the absence of every write bit in the host mode. The tests and the
// installer may run as root, for whom the kernel ignores those bits, so every operation that
// Windows refuses on a read-only file checks the attribute itself.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/linux/host_machine.h"
#include "platform/linux/host_util.h"
#include "platform/text.h"

namespace platform {
namespace {

// A mode counts as read-only only when all three write bits, owner, group and other, are clear:
// 0444 is read-only, while 0644 and 0464 are not.
bool IsReadOnlyMode(mode_t mode) { return (mode & 0222) == 0; }

// Owns one open descriptor and closes it on destruction. writable_ and append_ are fixed by
// OpenFile, and every call that changes the file checks them first, answering access denied
// without reaching the kernel.
class HostFile : public File {
 public:
  HostFile(int fd, bool writable, bool append) : fd_(fd), writable_(writable), append_(append) {}
  ~HostFile() override { close(fd_); }
  // The descriptor stays owned by this object, which closes it when destroyed.
  int descriptor() const { return fd_; }

  // Repeats pread until size bytes have arrived or the file ends, so a short read from the kernel
  // is continued at the advanced offset. pread leaves the descriptor's own file position
  // untouched. Reading 10 bytes at offset 95 of a 100-byte file returns success with *read = 5.
  WinError ReadAt(uint64_t offset, void* data, size_t size, size_t* read) override {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pread(fd_, static_cast<char*>(data) + done, size - done,
                              static_cast<off_t>(offset + done));
      // An interrupted call is retried without counting anything.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *read = done;
        return WinErrorFromErrno(errno);
      }
      // Zero means end of file: the partial count comes back with success, not an error.
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    *read = done;
    return kErrorSuccess;
  }

  // In append mode the offset is ignored and every byte goes to the current end. Otherwise pwrite
  // writes at the given offset, and writing past the end extends the file, with the gap reading
  // back as zeros.
  WinError WriteAt(uint64_t offset, const void* data, size_t size) override {
    if (!writable_) return kErrorAccessDenied;
    if (append_) return Append(data, size);
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd_, static_cast<const char*>(data) + done, size - done,
                               static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return WinErrorFromErrno(errno);
      done += static_cast<size_t>(n);
    }
    return kErrorSuccess;
  }

  // fstat works on the open descriptor, so the size holds even if the path was renamed or removed
  // after opening.
  WinError Size(uint64_t* size) override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return WinErrorFromErrno(errno);
    *size = static_cast<uint64_t>(st.st_size);
    return kErrorSuccess;
  }

  // Cuts or extends the file to exactly size bytes, and extended bytes read as zeros. Only EINTR
  // is retried.
  WinError Truncate(uint64_t size) override {
    if (!writable_) return kErrorAccessDenied;
    while (ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return WinErrorFromErrno(errno);
    }
    return kErrorSuccess;
  }

  // fdatasync flushes the data and only the metadata needed to read it back, such as the size.
  WinError Sync() override {
    if (fdatasync(fd_) != 0) return WinErrorFromErrno(errno);
    return kErrorSuccess;
  }

  // posix_fallocate covers offset 0 to size, so a shorter file grows to size and a longer one
  // keeps its length.
  WinError Reserve(uint64_t size) override {
    if (!writable_) return kErrorAccessDenied;
    if (size == 0) return kErrorSuccess;
    // The size must fit a signed 64-bit off_t to be passed on at all, and anything larger is
    // answered as a full disk.
    if (size > static_cast<uint64_t>(INT64_MAX)) return kErrorDiskFull;
    // What cannot fit is refused before any block is touched: where the file system has no
    // fallocate, glibc emulates it by writing every block, which for a terabyte takes hours.
    struct stat st;
    struct statvfs vfs;
    // If either stat fails, the estimate is skipped and posix_fallocate alone decides.
    if (fstat(fd_, &st) == 0 && fstatvfs(fd_, &vfs) == 0) {
      // st_blocks counts 512-byte units, and blocks the file already holds need no new space. A
      // file holding 8 blocks (4096 bytes) asked to reserve 1048576 bytes needs 1044480 more,
      // compared against f_bavail * f_frsize, the space left for unprivileged use.
      const uint64_t held = static_cast<uint64_t>(st.st_blocks) * 512;
      const uint64_t available = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      if (size > held && size - held > available) return kErrorDiskFull;
    }
    int error = 0;
    // posix_fallocate returns its error number rather than setting errno, so the return value
    // itself is retried on EINTR and converted.
    while ((error = posix_fallocate(fd_, 0, static_cast<off_t>(size))) == EINTR) {
    }
    return error == 0 ? kErrorSuccess : WinErrorFromErrno(error);
  }

 private:
  // write(2) on an O_APPEND descriptor: the kernel moves to the end and writes in one step, so
  // another process appending at the same moment cannot land in between.
  WinError Append(const void* data, size_t size) {
    // After a short write the loop writes the rest, and each further write again lands at the end
    // at that moment.
    size_t done = 0;
    while (done < size) {
      const ssize_t n = write(fd_, static_cast<const char*>(data) + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return WinErrorFromErrno(errno);
      done += static_cast<size_t>(n);
    }
    return kErrorSuccess;
  }

  // Set by OpenFile: writable_ is false only for OpenMode::kRead, and append_ is true only for
  // kAppend.
  const int fd_;
  const bool writable_;
  const bool append_;
};

// Writes the whole buffer, continuing after short writes and EINTR. On failure it stores errno in
// *err and returns false, leaving whatever was already written in the file.
bool WriteAll(int fd, std::string_view data, int* err) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = errno;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

uint32_t HostMachine::GetAttributes(std::string_view path) const {
  Resolved r;
  if (Resolve(path, false, &r) != kErrorSuccess) return kInvalidFileAttributes;
  // A link answers for itself, as a reparse point does on Windows: its own attribute, plus the
  // directory attribute when it points at a directory.
  struct stat st;
  // Resolve runs without the write check, so read-only drives still answer. Any failure to resolve
  // or lstat yields kInvalidFileAttributes, the answer for a missing file.
  if (lstat(r.host.c_str(), &st) != 0) return kInvalidFileAttributes;
  uint32_t attributes = 0;
  if (S_ISLNK(st.st_mode)) {
    attributes |= kFileAttributeReparsePoint;
    struct stat target;
    if (stat(r.host.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
      attributes |= kFileAttributeDirectory;
    }
    // A link never carries the read-only attribute, because its own mode bits are not consulted.
    return attributes;
  }
  if (S_ISDIR(st.st_mode)) attributes |= kFileAttributeDirectory;
  if (IsReadOnlyMode(st.st_mode)) attributes |= kFileAttributeReadOnly;
  // A writable regular file sets no bit, and it reports kFileAttributeNormal rather than zero.
  return attributes == 0 ? kFileAttributeNormal : attributes;
}

WinError HostMachine::SetReadOnly(std::string_view path, bool read_only) {
  Resolved r;
  if (WinError e = Resolve(path, true, &r)) return e;
  struct stat st;
  if (stat(r.host.c_str(), &st) != 0) return host::MissingError(r.host);
  // stat follows links, so the change lands on the target. Setting read-only clears all three
  // write bits, while clearing it adds only the owner's bit: 0444 becomes 0644, not 0666.
  const mode_t mode = read_only ? (st.st_mode & ~0222) : (st.st_mode | S_IWUSR);
  // st_mode also carries the file-type bits, and & 07777 keeps only permissions plus the setuid,
  // setgid and sticky bits that chmod accepts.
  if (chmod(r.host.c_str(), mode & 07777) != 0) return WinErrorFromErrno(errno);
  return kErrorSuccess;
}

WinError HostMachine::SetExecutable(std::string_view path, bool executable) {
  Resolved r;
  if (WinError e = Resolve(path, true, &r)) return e;
  struct stat st;
  if (stat(r.host.c_str(), &st) != 0) return host::MissingError(r.host);
  // Directories are refused, since their execute bits govern search.
  if (S_ISDIR(st.st_mode)) return kErrorAccessDenied;
  // Execute follows read, as `chmod +x` under the usual umask gives: 0644 becomes 0755.
  const mode_t readable = st.st_mode & 0444;
  // readable >> 2 moves each read bit onto the execute bit of the same class. For example, 0640
  // gives readable 0440, shifted to 0110, and the result is 0750. Clearing removes execute from
  // all three classes.
  const mode_t mode = executable ? (st.st_mode | (readable >> 2)) : (st.st_mode & ~0111);
  if (chmod(r.host.c_str(), mode & 07777) != 0) return WinErrorFromErrno(errno);
  return kErrorSuccess;
}

WinError HostMachine::CreateDirectories(std::string_view path) {
  Resolved r;
  if (WinError e = Resolve(path, true, &r)) return e;
  // Walk down from the drive root so every missing parent is made in turn.
  const std::string& base = r.drive->host_path;
  // The drive's own directory is never created, and the walk begins just past it. With base /m/c
  // and host /m/c/a/b, pos starts at 4, and the loop makes /m/c/a and then /m/c/a/b. When the
  // drive is at /, pos starts at 0 so the first slash is skipped.
  size_t pos = base == "/" ? 0 : base.size();
  while (pos < r.host.size()) {
    size_t next = r.host.find('/', pos + 1);
    if (next == std::string::npos) next = r.host.size();
    const std::string prefix = r.host.substr(0, next);
    const bool last = next == r.host.size();
    // 0755 is still narrowed by the umask. EEXIST is accepted when the name is already a
    // directory. A non-directory in the way is already-exists at the last component and
    // path-not-found above it.
    if (mkdir(prefix.c_str(), 0755) != 0) {
      const int err = errno;
      if (err != EEXIST) return WinErrorFromErrno(err);
      if (!host::IsDirectory(prefix)) return last ? kErrorAlreadyExists : kErrorPathNotFound;
    }
    pos = next;
  }
  return kErrorSuccess;
}

WinError HostMachine::RemoveDirectory(std::string_view path) {
  Resolved r;
  if (WinError e = Resolve(path, true, &r)) return e;
  struct stat st;
  if (lstat(r.host.c_str(), &st) != 0) return host::MissingError(r.host);
  if (S_ISLNK(st.st_mode)) {
    // A directory link goes as the link itself; what it points at is never touched.
    struct stat target;
    // A link to a file, or a dangling link, is not a directory to this call.
    if (stat(r.host.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return kErrorDirectory;
    if (unlink(r.host.c_str()) != 0) return WinErrorFromErrno(errno);
    return kErrorSuccess;
  }
  if (!S_ISDIR(st.st_mode)) return kErrorDirectory;
  // An empty last_name means the path is a drive root, which is never removed.
  if (r.last_name.empty() || IsReadOnlyMode(st.st_mode)) return kErrorAccessDenied;
  if (rmdir(r.host.c_str()) != 0) {
    // Linux may report a non-empty directory as either ENOTEMPTY or EEXIST, and both give the one
    // error.
    return errno == ENOTEMPTY || errno == EEXIST ? kErrorDirNotEmpty : WinErrorFromErrno(errno);
  }
  return kErrorSuccess;
}

WinError HostMachine::RemoveFile(std::string_view path) {
  Resolved r;
  if (WinError e = Resolve(path, true, &r)) return e;
  struct stat st;
  if (lstat(r.host.c_str(), &st) != 0) return host::MissingError(r.host);
  if (S_ISDIR(st.st_mode)) return kErrorAccessDenied;
  // lstat is used, so a link is removed itself, never its target. Links on Linux always show mode
  // 0777, so the read-only test applies only to real files.
  if (!S_ISLNK(st.st_mode) && IsReadOnlyMode(st.st_mode)) return kErrorAccessDenied;
  if (unlink(r.host.c_str()) != 0) return WinErrorFromErrno(errno);
  return kErrorSuccess;
}

WinError HostMachine::Rename(std::string_view from, std::string_view to, bool replace) {
  Resolved source;
  Resolved target;
  if (WinError e = Resolve(from, true, &source)) return e;
  if (WinError e = Resolve(to, true, &target)) return e;
  struct stat source_stat;
  if (lstat(source.host.c_str(), &source_stat) != 0) return host::MissingError(source.host);
  // Renaming a drive root, or renaming onto one, is refused.
  if (source.last_name.empty() || target.last_name.empty()) return kErrorAccessDenied;

  // Resolve matched the target case-insensitively against existing entries, so equal host paths
  // name one entry. The new spelling comes from the target's last_name. Renaming C:\a\Foo to
  // C:\a\FOO renames Foo to FOO in place, and renaming it to itself does nothing.
  if (target.host == source.host) {
    // The target names the source itself, perhaps in other case: Windows changes the spelling.
    const std::string respelled = host::Join(host::Dirname(source.host), target.last_name);
    if (respelled == source.host) return kErrorSuccess;
    if (rename(source.host.c_str(), respelled.c_str()) != 0) return WinErrorFromErrno(errno);
    return kErrorSuccess;
  }

  struct stat target_stat;
  // When the target exists, replace must be set, the target must be neither a directory nor a
  // read-only non-link, and a directory source may not replace anything.
  if (lstat(target.host.c_str(), &target_stat) == 0) {
    if (!replace) return kErrorAlreadyExists;
    if (S_ISDIR(target_stat.st_mode)) return kErrorAccessDenied;
    if (!S_ISLNK(target_stat.st_mode) && IsReadOnlyMode(target_stat.st_mode)) {
      return kErrorAccessDenied;
    }
    if (S_ISDIR(source_stat.st_mode)) return kErrorAccessDenied;
  } else if (!host::IsDirectory(host::Dirname(target.host))) {
    // A missing target needs an existing parent directory.
    return kErrorPathNotFound;
  }
  // Without replace the check above can race with another process creating the target; the
  // kernel settles that race.
  const int rc = replace ? rename(source.host.c_str(), target.host.c_str())
                         : renameat2(AT_FDCWD, source.host.c_str(), AT_FDCWD, target.host.c_str(),
                                     RENAME_NOREPLACE);
  if (rc != 0) {
    const int err = errno;
    if (err == EEXIST) return kErrorAlreadyExists;
    // EINVAL from renameat2 can mean the flag is not supported. If the target is still absent, a
    // plain rename follows, without the flag's guard against a target created in between.
    if (err == EINVAL && !replace && !host::Exists(target.host)) {
      // A file system without RENAME_NOREPLACE.
      if (rename(source.host.c_str(), target.host.c_str()) == 0) return kErrorSuccess;
      return WinErrorFromErrno(errno);
    }
    // ENOENT at this point means the source or a parent went away after the checks above.
    if (err == ENOENT) return kErrorPathNotFound;
    return WinErrorFromErrno(err);
  }
  return kErrorSuccess;
}

WinError HostMachine::ListDirectory(std::string_view path, std::vector<DirEntry>* entries) const {
  entries->clear();
  Resolved r;
  if (WinError e = Resolve(path, false, &r)) return e;
  DIR* d = opendir(r.host.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return kErrorPathNotFound;
    if (errno == ENOTDIR) return kErrorDirectory;
    return WinErrorFromErrno(errno);
  }
  while (const struct dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = host::Join(r.host, name);
    struct stat st;
    // lstat describes each entry itself. A link gets is_link, and is_directory from its target,
    // but no size. Directories never get a size.
    if (lstat(child.c_str(), &st) != 0) continue;  // gone meanwhile
    DirEntry item;
    item.name = name;
    if (S_ISLNK(st.st_mode)) {
      item.is_link = true;
      struct stat target;
      item.is_directory = stat(child.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    } else {
      item.is_directory = S_ISDIR(st.st_mode);
      if (!item.is_directory) item.size = static_cast<uint64_t>(st.st_size);
    }
    entries->push_back(std::move(item));
  }
  closedir(d);
  // Sorting uses the ASCII-lowercased name, with ties broken by raw bytes, so a, b and B list as
  // a, B, b whatever order readdir gave.
  std::sort(entries->begin(), entries->end(), [](const DirEntry& a, const DirEntry& b) {
    const std::string la = ToLowerAscii(a.name);
    const std::string lb = ToLowerAscii(b.name);
    return la != lb ? la < lb : a.name < b.name;
  });
  return kErrorSuccess;
}

WinError HostMachine::ReadFile(std::string_view path, std::string* data) const {
  data->clear();
  Resolved r;
  if (WinError e = Resolve(path, false, &r)) return e;
  struct stat st;
  // stat follows links, so a link to a file reads the target and a link to a directory is refused.
  if (stat(r.host.c_str(), &st) != 0) return host::MissingError(r.host);
  if (S_ISDIR(st.st_mode)) return kErrorAccessDenied;
  if (!host::ReadHostFile(r.host, data)) return WinErrorFromErrno(errno);
  return kErrorSuccess;
}

WinError HostMachine::WriteFile(std::string_view path, std::string_view data) {
  Resolved r;
  if (WinError e = Resolve(path, true, &r)) return e;
  if (r.last_name.empty()) return kErrorAccessDenied;
  struct stat st;
  // An existing target must be a writable non-directory. A missing one needs an existing parent,
  // so that case reports path-not-found itself rather than leaving it to whatever open's error
  // maps to.
  if (stat(r.host.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) || IsReadOnlyMode(st.st_mode)) return kErrorAccessDenied;
  } else if (!host::IsDirectory(host::Dirname(r.host))) {
    return kErrorPathNotFound;
  }
  // O_TRUNC replaces the whole content, and an existing file keeps its permissions. A new file
  // gets 0666 narrowed by the umask.
  const int fd = open(r.host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return WinErrorFromErrno(errno);
  int err = 0;
  const bool written = WriteAll(fd, data, &err);
  // A close error is reported only when every write succeeded, so the first failure is the one
  // returned.
  if (close(fd) != 0 && written) return WinErrorFromErrno(errno);
  return written ? kErrorSuccess : WinErrorFromErrno(err);
}

std::unique_ptr<File> HostMachine::OpenFile(std::string_view path, OpenMode mode, WinError* error) {
  WinError local;
  if (error == nullptr) error = &local;
  // Every mode except kRead counts as writing, so Resolve refuses those modes on a read-only
  // drive.
  const bool write = mode != OpenMode::kRead;
  Resolved r;
  if ((*error = Resolve(path, write, &r)) != kErrorSuccess) return nullptr;
  if (r.last_name.empty()) {
    *error = kErrorAccessDenied;
    return nullptr;
  }
  struct stat st;
  // kCreatePrivate refuses any existing name, even a dangling link, before O_EXCL is reached.
  if (lstat(r.host.c_str(), &st) == 0 && mode == OpenMode::kCreatePrivate) {
    *error = kErrorFileExists;
    return nullptr;
  }
  // stat follows links, so a link is judged by its target. Only kRead and kReadWrite require the
  // file to exist, while the creating modes need just an existing parent directory.
  if (stat(r.host.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) || (write && IsReadOnlyMode(st.st_mode))) {
      *error = kErrorAccessDenied;
      return nullptr;
    }
  } else if (mode == OpenMode::kRead || mode == OpenMode::kReadWrite) {
    *error = host::MissingError(r.host);
    return nullptr;
  } else if (!host::IsDirectory(host::Dirname(r.host))) {
    *error = kErrorPathNotFound;
    return nullptr;
  }
  int flags = O_CLOEXEC;
  // Every mode but kRead opens the file read-write, kAppend included, so ReadAt works on any
  // writable handle.
  switch (mode) {
    case OpenMode::kRead:
      flags |= O_RDONLY;
      break;
    case OpenMode::kReadWrite:
      flags |= O_RDWR;
      break;
    case OpenMode::kCreateAlways:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
    case OpenMode::kOpenAlways:
      flags |= O_RDWR | O_CREAT;
      break;
    case OpenMode::kAppend:
      flags |= O_RDWR | O_CREAT | O_APPEND;
      break;
    case OpenMode::kCreatePrivate:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
  }
  // The mode is given whole rather than left to the umask, which could only widen it.
  const int fd = open(r.host.c_str(), flags, mode == OpenMode::kCreatePrivate ? 0700 : 0666);
  if (fd < 0) {
    *error = WinErrorFromErrno(errno);
    return nullptr;
  }
  *error = kErrorSuccess;
  return std::make_unique<HostFile>(fd, write, mode == OpenMode::kAppend);
}

// Returns -1 for any File that is not a HostFile, and the descriptor stays owned by that File.
int HostFileDescriptor(const File& file) {
  const auto* host_file = dynamic_cast<const HostFile*>(&file);
  return host_file != nullptr ? host_file->descriptor() : -1;
}

}  // namespace platform
