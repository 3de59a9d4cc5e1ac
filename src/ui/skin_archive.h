#pragma once

// The skin archive: a zip held in memory (the executable's "ZIPRES" 102 resource) whose entries
// are the window layouts, the stylesheet and the images. Entries are read once, when the archive
// is opened, and kept by name; an entry is only ever a key, never a path on disk.
//
// Not thread-safe while Open runs; afterwards const access from any thread is safe.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

class SkinArchive {
 public:
  // Caps for bytes that come from outside the program's own image (a damaged or swapped
  // resource must not exhaust memory).
  static constexpr size_t kMaxEntrySize = 8u << 20;
  static constexpr size_t kMaxTotalSize = 64u << 20;
  static constexpr size_t kMaxEntries = 4096;

  // Reads every file entry of the zip in `zip_bytes`. On failure returns false, sets *error and
  // leaves the archive empty.
  bool Open(std::string_view zip_bytes, std::string* error);

  bool empty() const { return entries_.empty(); }
  // The entry's bytes, or nullopt when there is no such entry.
  std::optional<std::string> Read(std::string_view name) const;
  bool Contains(std::string_view name) const;
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

}  // namespace ui
