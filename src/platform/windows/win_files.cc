// Files, directories and paths on Windows: the W functions on the paths as given, after the same
// normalisation the product's paths get everywhere (windows_path.h).

#include "platform/windows/win_util.h"  // first: windows.h before any system header

#include <sddl.h>

#include <shlobj.h>

#include "platform/windows/win_machine.h"
#include "platform/windows_path.h"

namespace platform {
namespace {

// An open file; positional I/O through OVERLAPPED offsets, so threads may share it.
class WinFile : public File {
 public:
  // The class owns the handle. The append flag is true only when OpenFile was called with kAppend.
  WinFile(win::Handle handle, bool append) : handle_(std::move(handle)), append_(append) {}

  // The read is done in chunks of at most 1 << 30 bytes, since ReadFile takes a DWORD count. It
  // stops on a zero-byte read, which is end of file. On failure, *read keeps what earlier chunks
  // delivered.
  WinError ReadAt(uint64_t offset, void* data, size_t size, size_t* read) override {
    *read = 0;
    auto* out = static_cast<uint8_t*>(data);
    while (size > 0) {
      OVERLAPPED at = {};
      // The 64-bit offset is split into two DWORDs. For example, 0x100000010 gives Offset 0x10 and
      // OffsetHigh 1.
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
      DWORD got = 0;
      if (!::ReadFile(handle_.get(), out, chunk, &got, &at)) {
        const WinError error = win::LastError();
        // End of file during a read is success. For example, ReadAt(6, 8) on a 10-byte file
        // returns kErrorSuccess with *read = 4.
        return error == ERROR_HANDLE_EOF ? kErrorSuccess : error;
      }
      if (got == 0) break;
      *read += got;
      out += got;
      offset += got;
      size -= got;
    }
    return kErrorSuccess;
  }

  WinError WriteAt(uint64_t offset, const void* data, size_t size) override {
    const auto* in = static_cast<const uint8_t*>(data);
    // In append mode the offset argument is ignored.
    if (append_) {
      // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end, one call each.
      DWORD wrote = 0;
      // A single WriteFile call cannot take more than 0xFFFFFFFF bytes, so larger appends are
      // refused rather than split.
      if (size > 0xFFFFFFFFu) return kErrorInvalidParameter;
      if (!::WriteFile(handle_.get(), in, static_cast<DWORD>(size), &wrote, nullptr)) {
        return win::LastError();
      }
      // A short append is reported as a full disk.
      return wrote == size ? kErrorSuccess : kErrorDiskFull;
    }
    while (size > 0) {
      OVERLAPPED at = {};
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
      DWORD wrote = 0;
      if (!::WriteFile(handle_.get(), in, chunk, &wrote, &at)) return win::LastError();
      // A successful write of zero bytes would otherwise loop forever, so it is reported as a full
      // disk.
      if (wrote == 0) return kErrorDiskFull;
      in += wrote;
      offset += wrote;
      size -= wrote;
    }
    return kErrorSuccess;
  }

  WinError Size(uint64_t* size) override {
    LARGE_INTEGER length;
    if (!GetFileSizeEx(handle_.get(), &length)) return win::LastError();
    *size = static_cast<uint64_t>(length.QuadPart);
    return kErrorSuccess;
  }

  // This sets the end of file to exactly size, so it can both shrink the file and extend it.
  WinError Truncate(uint64_t size) override {
    FILE_END_OF_FILE_INFO info = {};
    info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(handle_.get(), FileEndOfFileInfo, &info, sizeof(info))) {
      return win::LastError();
    }
    return kErrorSuccess;
  }

  WinError Sync() override {
    return FlushFileBuffers(handle_.get()) ? kErrorSuccess : win::LastError();
  }

  // The file never shrinks here: a current size at or above size returns at once. Otherwise the
  // allocation is set first and then the end of file, so Size reports the new length afterwards.
  WinError Reserve(uint64_t size) override {
    uint64_t current = 0;
    if (WinError rc = Size(&current)) return rc;
    if (current >= size) return kErrorSuccess;
    // Growing the end of file allocates the clusters on NTFS; a volume without room says so here.
    FILE_ALLOCATION_INFO allocation = {};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(handle_.get(), FileAllocationInfo, &allocation,
                                    sizeof(allocation))) {
      return win::LastError();
    }
    return Truncate(size);
  }

 private:
  // The friend declaration lets FileHandle read handle_ without widening the File interface.
  friend HANDLE win::FileHandle(const File& file);
  win::Handle handle_;
  const bool append_;
};

}  // namespace

// This returns the raw handle of a WinFile and null for any other File. The handle stays owned by
// the WinFile and must not be closed by the caller.
HANDLE win::FileHandle(const File& file) {
  const auto* mine = dynamic_cast<const WinFile*>(&file);
  return mine != nullptr ? mine->handle_.get() : nullptr;
}

namespace {

// The path as the W functions get it.
std::wstring W(std::string_view path) { return win::Wide(path); }

}  // namespace

std::optional<std::string> WinMachine::ToHostPath(std::string_view path) const {
  // Only drive-absolute paths such as "C:\x" or "C:/x" are accepted. Relative paths,
  // drive-relative paths like "C:x" and paths with a leading slash give nullopt.
  if (path.size() < 3 || path[1] != ':' || (path[2] != '\\' && path[2] != '/')) {
    return std::nullopt;
  }
  return FullPath(path, "");
}

std::string WinMachine::ToWindowsPath(std::string_view host_path) const {
  return FullPath(host_path, "");
}

// cwd is prepended only when the path has no drive letter and no leading separator, adding a
// backslash if cwd lacks one. For example, "a\b" with cwd "D:\w" becomes "D:\w\a\b", and
// GetFullPathNameW then resolves "." and ".." and turns "/" into "\".
std::string WinMachine::FullPath(std::string_view path, std::string_view cwd) const {
  std::wstring input = W(path);
  if (!cwd.empty() && !(path.size() >= 2 && path[1] == ':') &&
      !(path.size() >= 1 && (path[0] == '\\' || path[0] == '/'))) {
    std::wstring base = W(cwd);
    if (!base.empty() && base.back() != L'\\' && base.back() != L'/') base += L'\\';
    input = base + input;
  }
  // The sizing call counts the terminating NUL, while the filling call returns the length without
  // it. The resize therefore drops the NUL.
  DWORD size = GetFullPathNameW(input.c_str(), 0, nullptr, nullptr);
  // When the path cannot be resolved, the input comes back unchanged, without cwd applied.
  if (size == 0) return std::string(path);
  std::wstring out(size, L'\0');
  size = GetFullPathNameW(input.c_str(), size, out.data(), nullptr);
  out.resize(size);
  return win::Narrow(out);
}

std::optional<std::string> WinMachine::KnownFolderPath(KnownFolder folder) const {
  if (folder == KnownFolder::kTemp) {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    // A length above MAX_PATH means the buffer was too small, and 0 means the call failed.
    if (length == 0 || length > MAX_PATH) return std::nullopt;
    std::wstring path(buffer, length);
    // The trailing backslash is dropped, except from a bare root such as "C:\", whose size is 3.
    if (path.size() > 3 && path.back() == L'\\') path.pop_back();
    return win::Narrow(path);
  }
  const KNOWNFOLDERID* id = nullptr;
  switch (folder) {
    case KnownFolder::kProgramFiles:
      id = &FOLDERID_ProgramFiles;
      break;
    case KnownFolder::kRoamingAppData:
      id = &FOLDERID_RoamingAppData;
      break;
    case KnownFolder::kDesktop:
      id = &FOLDERID_Desktop;
      break;
    case KnownFolder::kCommonPrograms:
      id = &FOLDERID_CommonPrograms;
      break;
    case KnownFolder::kSystem32:
      id = &FOLDERID_System;
      break;
    case KnownFolder::kTemp:
      break;
  }
  PWSTR path = nullptr;
  // KF_FLAG_CREATE creates the folder when it is missing. The returned buffer is freed even on
  // failure, since the API may have allocated it.
  if (id == nullptr || FAILED(SHGetKnownFolderPath(*id, KF_FLAG_CREATE, nullptr, &path))) {
    if (path != nullptr) CoTaskMemFree(path);
    return std::nullopt;
  }
  std::string result = win::Narrow(path);
  CoTaskMemFree(path);
  return result;
}

uint32_t WinMachine::GetAttributes(std::string_view path) const {
  // This returns INVALID_FILE_ATTRIBUTES when the path cannot be queried, and callers must test
  // for that value.
  return GetFileAttributesW(W(path).c_str());
}

WinError WinMachine::SetReadOnly(std::string_view path, bool read_only) {
  const std::wstring p = W(path);
  DWORD attributes = GetFileAttributesW(p.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return win::LastError();
  // Only the read-only bit changes; all other attributes are written back as they were.
  attributes = read_only ? attributes | FILE_ATTRIBUTE_READONLY
                         : attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  // Clearing read-only from a file whose only attribute was read-only leaves 0, which is sent as
  // FILE_ATTRIBUTE_NORMAL instead.
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileAttributesW(p.c_str(), attributes) ? kErrorSuccess : win::LastError();
}

WinError WinMachine::SetExecutable(std::string_view path, bool executable) {
  // Windows runs a file by its name and format; there is no mark to set. The file must exist.
  return GetFileAttributesW(W(path).c_str()) == INVALID_FILE_ATTRIBUTES ? win::LastError()
                                                                         : kErrorSuccess;
}

WinError WinMachine::CreateDirectories(std::string_view path) {
  const std::string full = FullPath(path, "");
  // Create each missing ancestor from the root down ("C:\" always exists).
  for (size_t i = 3; i <= full.size(); ++i) {
    // Each prefix ends at a backslash or at the full length. For "C:\a\b" the loop creates "C:\a"
    // and then "C:\a\b", and starting at 3 skips the root "C:\".
    if (i != full.size() && full[i] != '\\') continue;
    const std::wstring part = W(std::string_view(full).substr(0, i));
    if (CreateDirectoryW(part.c_str(), nullptr)) continue;
    const WinError error = win::LastError();
    // An existing entry is fine only if it is a directory; a file in the way gives
    // kErrorAlreadyExists.
    if (error != ERROR_ALREADY_EXISTS) return error;
    const DWORD attributes = GetFileAttributesW(part.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return kErrorAlreadyExists;
    }
  }
  return kErrorSuccess;
}

WinError WinMachine::RemoveDirectory(std::string_view path) {
  return RemoveDirectoryW(W(path).c_str()) ? kErrorSuccess : win::LastError();
}

WinError WinMachine::RemoveFile(std::string_view path) {
  return DeleteFileW(W(path).c_str()) ? kErrorSuccess : win::LastError();
}

WinError WinMachine::Rename(std::string_view from, std::string_view to, bool replace) {
  // MOVEFILE_COPY_ALLOWED turns a move across volumes into a copy followed by a delete. Without
  // replace, an existing target makes the call fail.
  const DWORD flags = MOVEFILE_COPY_ALLOWED | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  return MoveFileExW(W(from).c_str(), W(to).c_str(), flags) ? kErrorSuccess : win::LastError();
}

WinError WinMachine::ListDirectory(std::string_view path, std::vector<DirEntry>* entries) const {
  entries->clear();
  std::wstring pattern = W(path);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const WinError error = win::LastError();
    return error == ERROR_FILE_NOT_FOUND ? kErrorSuccess : error;  // an empty drive root
  }
  do {
    const std::wstring_view name = data.cFileName;
    // continue in a do-while jumps to the condition, so FindNextFileW still advances past "." and
    // "..".
    if (name == L"." || name == L"..") continue;
    DirEntry entry;
    entry.name = win::Narrow(name);
    entry.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entry.is_link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // Directories and reparse points keep the DirEntry default size.
    if (!entry.is_directory && !entry.is_link) {
      entry.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
    entries->push_back(std::move(entry));
  } while (FindNextFileW(find, &data));
  // The error is read before FindClose, which could otherwise overwrite it. Only
  // ERROR_NO_MORE_FILES counts as a clean end of the listing.
  const WinError error = win::LastError();
  FindClose(find);
  return error == ERROR_NO_MORE_FILES ? kErrorSuccess : error;
}

// The size is only a hint for reserve. The loop reads 64 KiB at a time until ReadFile returns zero
// bytes, so a file that grows meanwhile is read to its new end. On error, data holds only part of
// the file.
WinError WinMachine::ReadFile(std::string_view path, std::string* data) const {
  win::Handle file(CreateFileW(W(path).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return win::LastError();
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.get(), &size)) return win::LastError();
  data->clear();
  data->reserve(static_cast<size_t>(size.QuadPart));
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr)) return win::LastError();
    if (got == 0) return kErrorSuccess;
    data->append(buffer, got);
  }
}

WinError WinMachine::WriteFile(std::string_view path, std::string_view data) {
  WinError error = kErrorSuccess;
  // kCreateAlways truncates any existing file, so a shorter write never leaves old bytes behind.
  std::unique_ptr<File> file = OpenFile(path, OpenMode::kCreateAlways, &error);
  if (!file) return error;
  return file->WriteAt(0, data.data(), data.size());
}

std::unique_ptr<File> WinMachine::OpenFile(std::string_view path, OpenMode mode,
                                           WinError* error) {
  // The defaults are read/write access to a file that already exists; each mode below overrides
  // one or both.
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  DWORD disposition = OPEN_EXISTING;
  switch (mode) {
    case OpenMode::kRead:
      access = GENERIC_READ;
      break;
    case OpenMode::kReadWrite:
      break;
    case OpenMode::kCreateAlways:
      disposition = CREATE_ALWAYS;
      break;
    case OpenMode::kOpenAlways:
      disposition = OPEN_ALWAYS;
      break;
    case OpenMode::kAppend:
      // FILE_APPEND_DATA alone makes every write land at the end. SYNCHRONIZE, which the GENERIC
      // rights would otherwise include, lets the synchronous calls wait on the handle.
      access = FILE_APPEND_DATA | SYNCHRONIZE;
      disposition = OPEN_ALWAYS;
      break;
    case OpenMode::kCreatePrivate:
      // CREATE_NEW fails when the file exists, so a private file is never an earlier file opened
      // again under the new DACL.
      disposition = CREATE_NEW;
      break;
  }
  // A private file gets a protected DACL that grants the owner alone full access (and inherits
  // nothing from its folder), so no one else can read or change it before it is started.
  SECURITY_ATTRIBUTES private_attributes{};
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (mode == OpenMode::kCreatePrivate) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
      *error = win::LastError();
      return nullptr;
    }
    private_attributes.nLength = sizeof private_attributes;
    private_attributes.lpSecurityDescriptor = descriptor;
  }
  win::Handle handle(CreateFileW(W(path).c_str(), access,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 descriptor ? &private_attributes : nullptr, disposition,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  // CreateFileW has already applied the descriptor, so it can be freed here whether or not the
  // open succeeded.
  if (descriptor != nullptr) LocalFree(descriptor);
  if (!handle.valid()) {
    *error = win::LastError();
    return nullptr;
  }
  *error = kErrorSuccess;
  return std::make_unique<WinFile>(std::move(handle), mode == OpenMode::kAppend);
}

WinError WinMachine::FreeBytes(std::string_view path, uint64_t* bytes) const {
  // This reports the bytes available to the calling user, which quotas can make smaller than the
  // volume's total free space.
  ULARGE_INTEGER available;
  if (!GetDiskFreeSpaceExW(W(path).c_str(), &available, nullptr, nullptr)) {
    return win::LastError();
  }
  *bytes = available.QuadPart;
  return kErrorSuccess;
}

}  // namespace platform
