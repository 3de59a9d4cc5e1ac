/*
 * Creates, opens, writes, syncs, digests and renames the download's temporary file through the
 * current machine's file interface. Every public method takes the recursive lock, so Create can
 * call CreateAtSize while holding it and the handle never changes under another thread. Create
 * first makes the parent directories, then sizes the file: it tries truncating plus reserving
 * space, and falls back to writing the last byte. If sizing fails, Create removes the file.
 */
#include "download/target_file.h"

#include <vector>

#include "download/digest.h"
#include "platform/current_machine.h"

namespace download {

std::string ParentDirectory(const std::string& path) {
  // Only '\' counts as a separator, so a path that holds only '/' has no parent here.
  size_t slash = path.rfind('\\');
  if (slash == std::string::npos) return {};
  std::string parent = path.substr(0, slash);
  // A bare drive such as "C:" (from "C:\b.7z") gets its root backslash back, since "C:" alone
  // names the drive's current directory.
  if (parent.size() == 2 && parent[1] == ':') parent += '\\';
  return parent;
}

TargetFile::TargetFile(std::string path) : path_(std::move(path)) {}

TargetFile::~TargetFile() = default;

platform::WinError TargetFile::Create(int64_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Any earlier handle is dropped first, so the file is reopened and resized from scratch.
  file_.reset();
  position_ = 0;
  // An unknown size (-1) yields an empty file.
  if (size < 0) size = 0;
  platform::Machine& machine = platform::Current();
  std::string parent = ParentDirectory(path_);
  if (!parent.empty()) {
    platform::WinError error = machine.CreateDirectories(parent);
    if (error != platform::kErrorSuccess) return error;
  }
  platform::WinError error = CreateAtSize(size);
  if (error != platform::kErrorSuccess) {
    // A file that could not get its space must not stay behind holding part of a full disk.
    file_.reset();
    // The result of the removal is ignored; the sizing error is what Create returns.
    machine.RemoveFile(path_);
  }
  return error;
}

platform::WinError TargetFile::CreateAtSize(int64_t size) {
  platform::Machine& machine = platform::Current();
  platform::WinError error = platform::kErrorSuccess;
  std::unique_ptr<platform::File> file =
      machine.OpenFile(path_, platform::OpenMode::kOpenAlways, &error);
  if (file != nullptr) {
    error = file->Truncate(static_cast<uint64_t>(size));
    if (error == platform::kErrorSuccess) {
      // The space is taken now, so a disk that cannot hold the file fails here, before any
      // transfer, rather than at some write hours later.
      error = file->Reserve(static_cast<uint64_t>(size));
      // A file system without reservation support still has a correctly sized file, so that case
      // counts as success.
      if (error == platform::kErrorNotSupported) error = platform::kErrorSuccess;
      // The handle is kept only on success; otherwise it is destroyed on return and Create removes
      // the file.
      if (error == platform::kErrorSuccess) file_ = std::move(file);
      return error;
    }
    // A full disk ends the attempt; a failed open or any other truncate failure falls through to
    // writing the last byte.
    if (error == platform::kErrorDiskFull) return error;
  }
  // A file system that cannot set the length directly still grows when its last byte is written.
  file = machine.OpenFile(path_, platform::OpenMode::kCreateAlways, &error);
  if (file == nullptr) return error;
  if (size > 0) {
    const char zero = 0;
    error = file->WriteAt(static_cast<uint64_t>(size - 1), &zero, 1);
    if (error != platform::kErrorSuccess) return error;
  }
  uint64_t length = 0;
  error = file->Size(&length);
  if (error != platform::kErrorSuccess) return error;
  // A length short of size after that write is treated as the disk not holding the file.
  if (length != static_cast<uint64_t>(size)) return platform::kErrorDiskFull;
  file_ = std::move(file);
  return platform::kErrorSuccess;
}

platform::WinError TargetFile::Open() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  platform::WinError error = platform::kErrorSuccess;
  file_ = platform::Current().OpenFile(path_, platform::OpenMode::kReadWrite, &error);
  position_ = 0;
  // A null handle with no reported error still counts as a failure, reported as access denied.
  if (file_ == nullptr && error == platform::kErrorSuccess) error = platform::kErrorAccessDenied;
  return file_ != nullptr ? platform::kErrorSuccess : error;
}

bool TargetFile::IsOpen() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return file_ != nullptr;
}

void TargetFile::Close() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  file_.reset();
  position_ = 0;
}

int64_t TargetFile::WriteAt(int64_t offset, const char* data, int64_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A closed file and invalid arguments report 0 bytes, the same as a failed write.
  if (file_ == nullptr || data == nullptr || size <= 0 || offset < 0) return 0;
  if (file_->WriteAt(static_cast<uint64_t>(offset), data, static_cast<size_t>(size)) !=
      platform::kErrorSuccess) {
    return 0;
  }
  position_ = offset + size;
  return size;
}

int64_t TargetFile::Size() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (file_ == nullptr) return -1;
  uint64_t size = 0;
  if (file_->Size(&size) != platform::kErrorSuccess) return -1;
  return static_cast<int64_t>(size);
}

platform::WinError TargetFile::Sync() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (file_ == nullptr) return platform::kErrorInvalidHandle;
  return file_->Sync();
}

bool TargetFile::ComputeDigest(int32_t hash_type, const std::function<bool()>& should_stop,
                               std::string* hex) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A closed file returns false without touching *hex.
  if (file_ == nullptr) return false;
  return DigestFile(*file_, hash_type, should_stop, hex);
}

platform::WinError TargetFile::RenameTo(const std::string& target) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The handle is released before the rename and stays closed whether or not the rename succeeds.
  file_.reset();
  position_ = 0;
  return platform::Current().Rename(path_, target, /*replace=*/true);
}

}  // namespace download
