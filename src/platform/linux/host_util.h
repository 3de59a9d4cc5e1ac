#pragma once

// Small host helpers shared by the host machine's files. Internal to src/platform/.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/win_error.h"

namespace platform {

class Library;

// Maps a POSIX errno value to the Windows code of the same failure (EACCES → 5, ENOENT → 2, …).
// An errno with no Windows counterpart gives kErrorGenFailure; 0 gives kErrorSuccess.
WinError WinErrorFromErrno(int err);

}  // namespace platform

namespace platform::host {

// "a" + "b" → "a/b"; "/" + "b" → "/b".
std::string Join(std::string_view dir, std::string_view name);
std::string Dirname(std::string_view path);
std::string Basename(std::string_view path);

bool IsDirectory(const std::string& path);
bool Exists(const std::string& path);  // lstat

// The Windows error for a path that does not exist: kErrorFileNotFound when its parent directory
// exists, else kErrorPathNotFound (as CreateFileW and DeleteFileW tell the two apart).
WinError MissingError(const std::string& path);

// Reads or writes a whole small host file; false on any failure.
bool ReadHostFile(const std::string& path, std::string* data);

// realpath(3), or empty on failure.
std::string RealPath(const std::string& path);

// Collapses "//", "." and ".." of an absolute host path without touching the disk.
std::string LexicallyNormal(std::string_view path);

// 64-bit FNV-1a.
uint64_t Fnv1a(std::string_view data);

// A Windows object name as one host file-name component: bytes outside [A-Za-z0-9._-] become
// %XX, so distinct names stay distinct and none holds a "/".
std::string EncodeNameComponent(std::string_view name);

// dlopen of a host file path, or of a bare name searched along the dynamic loader's path. Null on
// failure with *error set (kErrorBadExeFormat for a file that is no loadable library, `missing`
// for a bare name found nowhere) and *detail the loader's text; either may be null.
std::unique_ptr<Library> OpenLibrary(const std::string& path_or_name, WinError missing,
                                     WinError* error, std::string* detail);

}  // namespace platform::host
