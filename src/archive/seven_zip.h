#pragma once

// Our layer over the 7-Zip engine library (a "7z.so"/"7za.dll" loaded at run time through the
// machine): extraction of a 7z archive into a directory and creation of a 7z archive from files.
// The engine is loaded once per SevenZip object; one object may serve many operations, one at a
// time (operations on one object are not concurrent; use one object per thread).
//
// Paths are Windows-form (machine paths). Member names that would leave the target directory
// (absolute names, drive letters, "..", links whose target leaves the directory) make an
// extraction fail before anything of that member is written.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace archive {

// What went wrong: `code` is the engine's HRESULT or operation result (or a Windows error for a
// file the layer itself could not open or write), `message` one line of text.
struct Error {
  int64_t code = 0;
  std::string message;
};

// Called during an operation with the bytes processed so far and the total (0 when unknown).
// Returning false cancels the operation (it then fails with a "cancelled" error).
using ProgressFn = std::function<bool(uint64_t done, uint64_t total)>;

// One file to put into an archive: the file on disk and its name inside the archive.
struct SourceFile {
  std::string path;          // Windows-form path of an existing file
  std::string archive_name;  // name inside the archive, "/" or "\" separated, relative
};

class SevenZip {
 public:
  // Loads the engine library at `library_path` (Windows-form). nullptr on failure, with *error set.
  static std::unique_ptr<SevenZip> Load(std::string_view library_path, Error* error);
  virtual ~SevenZip() = default;

  // Extracts every member of the 7z archive `archive_path` into `directory` (created with its
  // parents when missing). Files get their stored contents and, where the archive stores them,
  // their modification times and Unix modes (executables stay executable). On failure returns
  // false with *error set; members already written stay on disk (callers remove the directory).
  virtual bool Extract(std::string_view archive_path, std::string_view directory,
                       const ProgressFn& progress, Error* error) = 0;

  // Creates (or replaces) the 7z archive `archive_path` holding `files` in the given order, LZMA2
  // compressed. The archive is written to a temporary name beside the target and renamed into
  // place, so a failure never leaves a partial archive at `archive_path`.
  virtual bool Create(std::string_view archive_path, const std::vector<SourceFile>& files,
                      const ProgressFn& progress, Error* error) = 0;
};

}  // namespace archive
