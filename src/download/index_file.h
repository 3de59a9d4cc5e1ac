#pragma once

// The index file beside a download's target (target path + ".dlindex"): the 29 bytes of
// kIndexMagic followed directly by one compact JSON object with its members in ascending key
// order, nothing after it. It records how far each slice got, so an interrupted download resumes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "download/result.h"

namespace download {

inline constexpr std::string_view kIndexMagic = "SLICE:RESUMABLE-DOWNLOAD(2.0)";

struct IndexSlice {
  int32_t index = 0;     // 1 upward; 0 for the single open-ended slice
  int64_t begin = 0;     // first byte offset
  int64_t end = -1;      // last byte offset, inclusive; -1 when open-ended
  int64_t capacity = 0;  // bytes written to the temporary file, counted from begin
};

struct IndexRecord {
  std::string content_md5;
  int64_t file_size = -1;
  std::string redirect_url;
  std::vector<IndexSlice> slices;
  std::string target_tmp_file_path;
  int64_t update_time = 0;  // seconds since 1970-01-01 UTC
  std::string url;
};

// The exact bytes of the index file for `record`. Text that is not valid UTF-8 is replaced with
// U+FFFD rather than making the index unwritable.
std::string EncodeIndex(const IndexRecord& record);

// Reads index bytes. SUCCESSED fills *record. INVALID_INDEX_FORMAT when the magic is missing
// (*error empty) or when the JSON cannot be parsed, a member is missing or of the wrong type, or
// the slices do not tile the file (*error says which); *record is then unspecified.
Result DecodeIndex(std::string_view bytes, IndexRecord* record, std::string* error);

}  // namespace download
