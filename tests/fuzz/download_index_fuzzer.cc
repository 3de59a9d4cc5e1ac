// The ".dlindex" file beside a download. It lives in a user-writable folder and survives crashes,
// so a resumed download must cope with any bytes in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "download/index_file.h"

namespace {

bool SameRecord(const download::IndexRecord& a, const download::IndexRecord& b) {
  if (a.content_md5 != b.content_md5 || a.file_size != b.file_size ||
      a.redirect_url != b.redirect_url || a.target_tmp_file_path != b.target_tmp_file_path ||
      a.update_time != b.update_time || a.url != b.url || a.slices.size() != b.slices.size()) {
    return false;
  }
  for (size_t i = 0; i < a.slices.size(); ++i) {
    const download::IndexSlice& x = a.slices[i];
    const download::IndexSlice& y = b.slices[i];
    if (x.index != y.index || x.begin != y.begin || x.end != y.end || x.capacity != y.capacity) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  download::IndexRecord record;
  std::string error;
  if (download::DecodeIndex(bytes, &record, &error) != download::Result::SUCCESSED) return 0;

  // A record that was accepted is written back on the next save and must read the same again.
  download::IndexRecord again;
  if (download::DecodeIndex(download::EncodeIndex(record), &again, &error) !=
          download::Result::SUCCESSED ||
      !SameRecord(record, again)) {
    std::abort();
  }
  return 0;
}
