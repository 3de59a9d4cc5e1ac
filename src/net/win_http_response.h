#pragma once

// The pieces of a response that the WinHTTP-style client reads by hand: the raw header block it
// searches for the charset and the length, the body buffer it grows, and the text decoding.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// First "charset=<letters, digits, '-', '_'>" anywhere in the raw headers, matched without regard
// to case, lower-cased. nullopt when there is none.
std::optional<std::string> MatchCharset(std::string_view raw_headers);

// First "Content-Length: <digits>" in the raw headers, matched without regard to case. nullopt
// when there is none or the digits do not fit 64 bits.
std::optional<uint64_t> MatchContentLength(std::string_view raw_headers);

// Decodes a text body: as UTF-8 when `charset` begins with "utf-8" (any case), else with the ANSI
// code page; when that yields nothing, once more with the ANSI code page. Invalid sequences become
// U+FFFD. Empty input gives empty text.
std::u16string DecodeResponseText(std::string_view body, std::string_view charset,
                                  uint32_t ansi_code_page);

// The receive buffer: starts as 10240 zero bytes and doubles whenever appended data would not fit
// while keeping one zero byte after the data, so the data can always be read as a C string without
// reading past it.
class ResponseBuffer {
 public:
  static constexpr size_t kInitialCapacity = 10240;

  ResponseBuffer();
  void Append(const char* data, size_t size);
  // Back to the initial empty buffer.
  void Clear();

  size_t size() const { return size_; }
  size_t capacity() const { return bytes_.size(); }
  const char* data() const { return bytes_.data(); }  // size() bytes, then at least one zero
  std::string_view view() const { return std::string_view(bytes_.data(), size_); }

 private:
  std::vector<char> bytes_;
  size_t size_ = 0;
};

}  // namespace net
