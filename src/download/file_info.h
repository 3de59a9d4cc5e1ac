#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace download {

// What the file-information request learned about the file.
struct FileInfo {
  bool accept_ranges = true;  // false when "accept-ranges" says "none"
  int64_t file_size = -1;     // "content-length"; -1 when absent
  std::string content_md5;    // "content-md5"
  std::string redirect_url;   // effective URL after redirects
};

// Feeds one response header line, as libcurl hands it over (with its CR LF), into *info. A line
// is split at the first ": "; names compare without regard to case. A status line starts a new
// response, so the values of the last response in a redirect chain are the ones kept.
void ParseHeaderLine(std::string_view line, FileInfo* info);

// Parses a Content-Range value "bytes FIRST-LAST/TOTAL". *total (when given) gets TOTAL, or -1
// when it is "*".
bool ParseContentRange(std::string_view value, int64_t* first, int64_t* last,
                       int64_t* total = nullptr);

}  // namespace download
