/*
 * Turns raw HTTP response header lines into a FileInfo and checks Content-Range values. Both lean
 * on Trim, which strips only spaces and tabs, and on ParseInt, which accepts a value only when
 * every character of it is consumed.
 */
#include "download/file_info.h"

#include <charconv>

#include "platform/text.h"

namespace download {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// from_chars accepts a leading minus but no plus sign or whitespace, so "+5" and "12 " both fail.
// A number that overflows int64_t fails with result_out_of_range.
bool ParseInt(std::string_view text, int64_t* value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *value);
  return ec == std::errc() && ptr == end;
}

}  // namespace

void ParseHeaderLine(std::string_view line, FileInfo* info) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // redirect_url is the only field carried across the reset. Every header-derived field goes back
  // to its default, so a 100 Continue's headers never mix with the final ones.
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // A new response (after a redirect, or a 100 Continue): nothing of the previous one counts.
    std::string redirect = std::move(info->redirect_url);
    *info = FileInfo{};
    info->redirect_url = std::move(redirect);
    return;
  }
  // Only ": " splits a line, so "Name:value" without the space is ignored. content_md5 keeps its
  // value untrimmed.
  size_t colon = line.find(": ");
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 2);
  if (platform::EqualsIgnoreCase(name, "content-length")) {
    int64_t size = -1;
    // A negative or unparsable length leaves the earlier value. Among repeated valid headers, the
    // last one wins.
    if (ParseInt(Trim(value), &size) && size >= 0) info->file_size = size;
  } else if (platform::EqualsIgnoreCase(name, "content-md5")) {
    info->content_md5 = std::string(value);
  } else if (platform::EqualsIgnoreCase(name, "accept-ranges")) {
    info->accept_ranges = !platform::EqualsIgnoreCase(Trim(value), "none");
  }
}

bool ParseContentRange(std::string_view value, int64_t* first, int64_t* last, int64_t* total) {
  value = Trim(value);
  if (value.size() < 6 || !platform::EqualsIgnoreCase(value.substr(0, 6), "bytes ")) return false;
  value = Trim(value.substr(6));
  size_t dash = value.find('-');
  size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return false;
  }
  // FIRST and LAST are not trimmed, so "bytes 0 - 99/100" fails here.
  if (!ParseInt(value.substr(0, dash), first)) return false;
  if (!ParseInt(value.substr(dash + 1, slash - dash - 1), last)) return false;
  if (total != nullptr) {
    std::string_view text = Trim(value.substr(slash + 1));
    if (text == "*") {
      *total = -1;
    } else if (!ParseInt(text, total) || *total <= *last) {
      return false;
    }
  }
  return *first >= 0 && *last >= *first;
}

}  // namespace download
