/*
 * Finds a charset and a length in a raw header block, decodes a text body to UTF-16, and stores
 * body bytes. Header matches ignore ASCII case and return the first occurrence that has a usable
 * value. The buffer tracks its used size apart from its vector size, so the bytes after the data
 * stay zero.
 */
#include "net/win_http_response.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "platform/text.h"

namespace net {
namespace {

// Case-insensitive search of an ASCII needle.
size_t FindIgnoreCase(std::string_view haystack, std::string_view needle, size_t from = 0) {
  // An empty needle returns npos, so the callers' search loops end at once.
  if (needle.empty() || haystack.size() < needle.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= haystack.size(); ++i) {
    if (platform::EqualsIgnoreCase(haystack.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

bool IsCharsetChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '-' || c == '_';
}

}  // namespace

std::optional<std::string> MatchCharset(std::string_view raw_headers) {
  constexpr std::string_view kKey = "charset=";
  for (size_t at = FindIgnoreCase(raw_headers, kKey); at != std::string_view::npos;
       at = FindIgnoreCase(raw_headers, kKey, at + 1)) {
    size_t begin = at + kKey.size();
    size_t end = begin;
    while (end < raw_headers.size() && IsCharsetChar(raw_headers[end])) ++end;
    // A key with no charset characters after it, as in `charset="x"`, is skipped and the next
    // occurrence is tried.
    if (end > begin) return platform::ToLowerAscii(raw_headers.substr(begin, end - begin));
  }
  return std::nullopt;
}

std::optional<uint64_t> MatchContentLength(std::string_view raw_headers) {
  constexpr std::string_view kKey = "Content-Length: ";
  for (size_t at = FindIgnoreCase(raw_headers, kKey); at != std::string_view::npos;
       at = FindIgnoreCase(raw_headers, kKey, at + 1)) {
    size_t pos = at + kKey.size();
    if (pos >= raw_headers.size() || !std::isdigit(static_cast<unsigned char>(raw_headers[pos]))) {
      continue;
    }
    uint64_t value = 0;
    for (; pos < raw_headers.size() && std::isdigit(static_cast<unsigned char>(raw_headers[pos]));
         ++pos) {
      uint64_t digit = static_cast<uint64_t>(raw_headers[pos] - '0');
      // Stops before value * 10 + digit could pass the uint64_t maximum and wrap around.
      if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    return value;
  }
  return std::nullopt;
}

std::u16string DecodeResponseText(std::string_view body, std::string_view charset,
                                  uint32_t ansi_code_page) {
  std::u16string text;
  // "UTF-8" lowercases to "utf-8" and matches; "utf8" does not, so it is decoded with the ANSI
  // code page.
  if (platform::ToLowerAscii(charset.substr(0, 5)) == "utf-8") {
    text = platform::Utf8ToUtf16(body);
  } else {
    text = platform::Utf8ToUtf16(platform::AnsiToUtf8(body, ansi_code_page));
  }
  if (text.empty()) text = platform::Utf8ToUtf16(platform::AnsiToUtf8(body, ansi_code_page));
  return text;
}

ResponseBuffer::ResponseBuffer() : bytes_(kInitialCapacity, '\0') {}

// Assigning a fresh buffer also shrinks the storage back to 10240 bytes.
void ResponseBuffer::Clear() { *this = ResponseBuffer(); }

void ResponseBuffer::Append(const char* data, size_t size) {
  if (size == 0) return;
  size_t capacity = bytes_.size();
  while (size_ + size + 1 > capacity) capacity *= 2;
  if (capacity != bytes_.size()) bytes_.resize(capacity, '\0');
  std::copy(data, data + size, bytes_.begin() + static_cast<ptrdiff_t>(size_));
  size_ += size;
}

}  // namespace net
