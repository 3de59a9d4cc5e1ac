#include "ui/skin_archive.h"

#include <zip.h>

#include <memory>

namespace ui {

namespace {

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

}  // namespace

bool SkinArchive::Open(std::string_view zip_bytes, std::string* error) {
  entries_.clear();
  zip_error_t zip_error;
  zip_error_init(&zip_error);
  // The source does not take ownership (freep 0); zip_bytes outlives the archive object.
  zip_source_t* source =
      zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &zip_error);
  if (source == nullptr) {
    *error = zip_error_strerror(&zip_error);
    zip_error_fini(&zip_error);
    return false;
  }
  std::unique_ptr<zip_t, ArchiveCloser> archive(
      zip_open_from_source(source, ZIP_RDONLY, &zip_error));
  if (!archive) {
    zip_source_free(source);
    *error = std::string("skin archive: ") + zip_error_strerror(&zip_error);
    zip_error_fini(&zip_error);
    return false;
  }
  zip_error_fini(&zip_error);

  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count <= 0 || static_cast<size_t>(count) > kMaxEntries) {
    // libzip opens zero bytes as a new, empty archive; a skin without entries is no skin.
    *error = count <= 0 ? "skin archive: no entries" : "skin archive: too many entries";
    return false;
  }
  std::map<std::string, std::string, std::less<>> entries;
  size_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    if (zip_stat_index(archive.get(), i, 0, &stat) != 0 || stat.name == nullptr) continue;
    std::string name(stat.name);
    if (name.empty() || name.back() == '/') continue;  // directory entry
    if ((stat.valid & ZIP_STAT_SIZE) == 0 || stat.size > kMaxEntrySize ||
        total + stat.size > kMaxTotalSize) {
      *error = "skin archive: entry too large: " + name;
      return false;
    }
    std::unique_ptr<zip_file_t, FileCloser> file(zip_fopen_index(archive.get(), i, 0));
    if (!file) {
      *error = "skin archive: cannot open entry " + name;
      return false;
    }
    std::string data(static_cast<size_t>(stat.size), '\0');
    zip_int64_t read = data.empty() ? 0 : zip_fread(file.get(), data.data(), data.size());
    // A short read means the stored size lied. libzip checks the CRC when it reaches the end of
    // the entry, so one more read must find that end without an error.
    char past_end;
    if (read != static_cast<zip_int64_t>(data.size()) || zip_fread(file.get(), &past_end, 1) != 0) {
      *error = "skin archive: damaged entry " + name;
      return false;
    }
    total += data.size();
    entries[name] = std::move(data);
  }
  entries_ = std::move(entries);
  return true;
}

std::optional<std::string> SkinArchive::Read(std::string_view name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool SkinArchive::Contains(std::string_view name) const {
  return entries_.find(name) != entries_.end();
}

std::vector<std::string> SkinArchive::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, data] : entries_) names.push_back(name);
  return names;
}

}  // namespace ui
