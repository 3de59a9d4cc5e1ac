// Response header lines of the downloader's file-information request and the Content-Range of
// each slice's answer: both come straight from whatever server the URL (or a redirect) reaches.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "download/file_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // libcurl hands over one line at a time, each with its line end.
  download::FileInfo info;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    end = end == std::string_view::npos ? bytes.size() : end + 1;
    download::ParseHeaderLine(bytes.substr(start, end - start), &info);
    start = end;
  }
  if (info.file_size < -1) std::abort();

  int64_t first = 0;
  int64_t last = 0;
  if (download::ParseContentRange(bytes, &first, &last) && (first < 0 || last < first)) {
    std::abort();
  }
  return 0;
}
