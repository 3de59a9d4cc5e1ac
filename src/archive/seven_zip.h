#pragma once

// Our layer over the 7-Zip engine library (a "7z.so"/"7za.dll" loaded at run time through the
// machine): extraction of a 7z archive into a directory and creation of a 7z archive from files.
// The engine is loaded once per SevenZip object; one object may serve many operations, one at a
// time (operations on one object are not concurrent; use one object per thread).
//
// Paths are Windows-form (machine paths); every file is read and written through the current
// machine (platform::Current()). Before anything is written, every member name is checked: names
// that would leave the target directory (absolute names, "\\server" or drive prefixes such as
// "C:", a ".." component, control characters) make the extraction fail with a message naming the
// member, and so does every link member (symbolic, hard or reparse point), wherever it points:
// the product's archives carry none, and a link inside the directory could still carry a later
// member outside it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace archive {

// What went wrong, as one code and one line of text naming the archive, file or member:
//   - an engine HRESULT as its unsigned 32 bits (0x80004004 "cancelled" = 2147500036, 0x80004005
//     = 2147500037, …) when an engine call fails or the ProgressFn cancels;
//   - an operation result of the engine (2 data error, 3 CRC error, 7 not a 7z archive, 9
//     encrypted, …) when a member or the archive itself is damaged;
//   - a Windows error when the layer cannot open, create or write a file (2 not found, 112 disk
//     full, …), 123 (invalid name) for a refused member name, 50 (not supported) for a link
//     member, 127 when the library is not a 7-Zip engine.
struct Error {
  int64_t code = 0;
  std::string message;
};

// Called during an operation with the bytes processed so far (uncompressed bytes of the members)
// and the total (0 when unknown); `done` never decreases. It may run on a thread of the engine,
// never on two threads at once. Returning false cancels the operation (it then fails with code
// 0x80004004 and the message "cancelled").
using ProgressFn = std::function<bool(uint64_t done, uint64_t total)>;

// One file to put into an archive: the file on disk and its name inside the archive.
struct SourceFile {
  std::string path;          // Windows-form path of an existing file
  std::string archive_name;  // name inside the archive, "/" or "\" separated, relative
};

class SevenZip {
 public:
  // Loads the engine library at `library_path` (Windows-form). nullptr on failure, with *error set
  // (the machine's Windows error and the loader's text). The object keeps the library loaded.
  static std::unique_ptr<SevenZip> Load(std::string_view library_path, Error* error);
  virtual ~SevenZip() = default;

  // Extracts every member of the 7z archive `archive_path` into `directory` (created with its
  // parents when missing; existing files are replaced). Files get their stored contents; a member
  // stored with an execute bit in its Unix mode is marked executable for the machine
  // (Machine::SetExecutable), so a Setup.exe made on this host can be started. Modification
  // times and other mode bits are not applied. The engine decodes with its default threads. On
  // failure returns false with *error set; members already written stay on disk (callers remove
  // the directory); a refused member name fails the whole archive before anything is written.
  virtual bool Extract(std::string_view archive_path, std::string_view directory,
                       const ProgressFn& progress, Error* error) = 0;

  // Creates (or replaces) the 7z archive `archive_path` holding `files` in the given order, LZMA2
  // compressed with the engine's default level and threads, names only (no times or attributes);
  // the directories of the names are implied. `archive_name`s are checked as members are on
  // extraction. The archive is written to `archive_path` + ".tmp", synced and renamed into place,
  // so a failure never leaves a partial archive at `archive_path` (nor the temporary file).
  virtual bool Create(std::string_view archive_path, const std::vector<SourceFile>& files,
                      const ProgressFn& progress, Error* error) = 0;
};

}  // namespace archive
