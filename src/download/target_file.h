#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/machine.h"

namespace download {

// The temporary file a download writes into (target path + ".temp"), reached through the current
// machine. One recursive lock serializes every open, write, sync, digest, close and rename, so the
// run thread and the workers never see the file half-reopened. All methods may be called from any
// thread.
class TargetFile {
 public:
  // `path` is an absolute Windows-form path.
  explicit TargetFile(std::string path);
  ~TargetFile();
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  const std::string& path() const { return path_; }

  // Creates the parent directories and the file, truncated or extended to exactly `size` bytes
  // (0 when the size is unknown) with its disk space reserved, and opens it for reading and
  // writing. On failure (kErrorDiskFull when the space is not there) the file is removed and the
  // Windows error is returned.
  platform::WinError Create(int64_t size);
  // Opens an existing file for reading and writing.
  platform::WinError Open();
  bool IsOpen() const;
  void Close();

  // Writes `size` bytes at `offset`. Returns the count written: `size`, or 0 when the file is not
  // open, the data is empty, the offset negative or the write failed.
  int64_t WriteAt(int64_t offset, const char* data, int64_t size);
  // The file's length; -1 when it is not open or the query failed.
  int64_t Size();
  // Brings the data written so far to the disk.
  platform::WinError Sync();

  // Digest of the whole file by hash type (0 MD5, 1 CRC-32, 2 SHA-1, 3 SHA-256) as lower-case
  // hex. False (and *hex untouched) for an unknown type, a read failure, or when `should_stop`
  // answers true between blocks.
  bool ComputeDigest(int32_t hash_type, const std::function<bool()>& should_stop, std::string* hex);

  // Closes the file and renames it to `target`, replacing an existing file.
  platform::WinError RenameTo(const std::string& target);

 private:
  // Create's file step; requires mutex_.
  platform::WinError CreateAtSize(int64_t size);

  const std::string path_;
  mutable std::recursive_mutex mutex_;    // guards file_ and position_
  std::unique_ptr<platform::File> file_;  // null when closed
  int64_t position_ = 0;                  // where the next sequential write would land
};

// The parent directory of a Windows-form path ("C:\a\b.7z" -> "C:\a", "C:\b.7z" -> "C:\");
// empty when the path has no '\'.
std::string ParentDirectory(const std::string& path);

}  // namespace download
