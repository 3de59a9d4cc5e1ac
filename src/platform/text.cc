/*
 * Converts text between UTF-8, UTF-16 and the platform wide string, splits a command line the way
 * CommandLineToArgvW does, and provides ASCII case helpers along with hex and percent encoders.
 * DecodeUtf8 is the single decoder behind Utf8ToUtf16 and IsWellFormedUtf8, and AppendUtf8 is the
 * encoder behind Utf16ToUtf8. WideToUtf8 and Utf8ToWide go through UTF-16 as an intermediate step.
 * Ill-formed input is replaced by U+FFFD instead of failing, so every conversion returns a result.
 */
#include "platform/text.h"

#include <string>

namespace platform {
namespace {

// Each ill-formed sequence is replaced by one of these.
constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

// Precondition: *pos < text.size(), because the lead byte is read without a bounds check. If the
// first continuation byte is wrong, for example in "\xC3" followed by "A", *pos stops at that byte
// (1) and U+FFFD is returned; the next call then decodes 'A' instead of swallowing it.
char32_t DecodeUtf8(std::string_view text, size_t* pos, bool* valid) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(*pos);
  *valid = true;
  if (lead < 0x80) {
    ++*pos;
    return lead;
  }
  size_t length;
  char32_t code;
  // These bounds apply only to the first continuation byte. Narrowing them for E0, ED, F0 and F4
  // rejects overlong forms, surrogates and values above U+10FFFF; for example, E0 80 80 fails
  // because 0x80 < 0xA0.
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    ++*pos;
    *valid = false;
    return kReplacement;
  }
  size_t i = *pos + 1;
  for (size_t k = 1; k < length; ++k, ++i) {
    const uint8_t lo = k == 1 ? low : 0x80;
    const uint8_t hi = k == 1 ? high : 0xBF;
    if (i >= text.size() || byte(i) < lo || byte(i) > hi) {
      *pos = i;
      *valid = false;
      return kReplacement;
    }
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    code = (code << 6) | (byte(i) & 0x3F);
  }
  *pos = i;
  return code;
}

// The byte count is chosen from the magnitude of code alone; callers pass the code point to
// encode.
void AppendUtf8(char32_t code, std::string* out) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Each input byte yields at most one UTF-16 unit (a four-byte sequence becomes a pair), so
// reserving text.size() is enough.
std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t pos = 0;
  bool valid;
  while (pos < text.size()) {
    const char32_t code = DecodeUtf8(text, &pos, &valid);
    // U+1F600 gives v = 0xF600, which becomes the pair D83D DE00.
    if (code >= 0x10000) {
      const char32_t v = code - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
  }
  return out;
}

// A non-surrogate unit needs at most three bytes, and a surrogate pair needs four bytes for two
// units.
std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t code = text[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = kReplacement;  // unpaired surrogate
    }
    AppendUtf8(code, &out);
  }
  return out;
}

// An empty string counts as well formed.
bool IsWellFormedUtf8(std::string_view text) {
  size_t pos = 0;
  bool valid = true;
  while (pos < text.size()) {
    DecodeUtf8(text, &pos, &valid);
    if (!valid) return false;
  }
  return true;
}

// REG_SZ data is little-endian UTF-16 plus a two-byte terminator: "A" becomes 41 00 00 00.
std::vector<uint8_t> ToRegSz(std::string_view utf8) {
  const std::u16string wide = Utf8ToUtf16(utf8);
  std::vector<uint8_t> bytes;
  bytes.reserve(wide.size() * 2 + 2);
  for (char16_t c : wide) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  if (line.empty()) return args;
  const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t i = 0;
  // The program name: a quoted part runs to the next quote with no escapes; otherwise it runs to
  // the first blank.
  std::string program;
  if (line[0] == '"') {
    i = 1;
    while (i < line.size() && line[i] != '"') program.push_back(line[i++]);
    // This skips the closing quote; an unclosed quote takes the rest of the line as the program
    // name.
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && !is_blank(line[i])) program.push_back(line[i++]);
  }
  args.push_back(std::move(program));

  while (true) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    // quotes: 0 outside a quoted part, 1 inside. Inside, "" gives a literal quote and leaves the
    // quoted part, and """ anywhere gives a literal quote, as CommandLineToArgvW reads them.
    int quotes = 0;
    // Backslashes are held back, because their meaning depends on whether a quote follows them.
    size_t backslashes = 0;
    while (i < line.size()) {
      const char c = line[i];
      if (is_blank(c) && quotes == 0) break;
      if (c == '\\') {
        ++backslashes;
        ++i;
        continue;
      }
      if (c == '"') {
        // Before a quote, 2n backslashes give n backslashes and the quote opens or closes a quoted
        // part; 2n+1 give n backslashes and a literal quote. For example, three backslashes
        // followed by a quote give one backslash and one quote.
        arg.append(backslashes / 2, '\\');
        const bool escaped = backslashes % 2 == 1;
        backslashes = 0;
        ++i;
        if (escaped) {
          arg.push_back('"');
          continue;
        }
        ++quotes;
        while (i < line.size() && line[i] == '"') {
          if (++quotes == 3) {
            arg.push_back('"');
            quotes = 0;
          }
          ++i;
        }
        // A single quote seen while inside the quoted part ends it. For example, x"a b"y becomes
        // the single argument xa by.
        if (quotes == 2) quotes = 0;
        continue;
      }
      arg.append(backslashes, '\\');
      backslashes = 0;
      arg.push_back(c);
      ++i;
    }
    // Backslashes not followed by a quote are kept literally, including at the end of the
    // argument.
    arg.append(backslashes, '\\');
    args.push_back(std::move(arg));
  }
  return args;
}

// Only A to Z are folded; all other bytes, including UTF-8, must match exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {

// Each row has 17 characters to make room for the terminating NUL.
constexpr char kHexDigits[2][17] = {"0123456789abcdef", "0123456789ABCDEF"};

}  // namespace

std::string HexEncode(std::string_view bytes, HexCase hex_case) {
  const char* digits = kHexDigits[hex_case == HexCase::kUpper ? 1 : 0];
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 0xF];
  }
  return text;
}

// The escape always uses upper-case hex, as in %2F.
void AppendPercentEscape(unsigned char byte, std::string* out) {
  *out += '%';
  *out += kHexDigits[1][byte >> 4];
  *out += kHexDigits[1][byte & 0xF];
}

// ASCII letters and digits are always kept, and a NUL byte is always escaped even if `unreserved`
// contains one. Other bytes are escaped one at a time: é (C3 A9) becomes %C3%A9.
std::string PercentEncode(std::string_view text, std::string_view unreserved) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      (c != 0 && unreserved.find(static_cast<char>(c)) != std::string_view::npos);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      AppendPercentEscape(c, &out);
    }
  }
  return out;
}

// The UTF-8 side is Utf16ToUtf8's; here only the step to UTF-16.
std::string WideToUtf8(std::wstring_view text, bool* valid) {
  // A 16-bit wchar_t carries UTF-16 and a 32-bit one carries code points. A lone surrogate or a
  // value above U+10FFFF sets *valid to false and becomes U+FFFD, and the rest is still converted.
  const size_t length = text.size();
  std::u16string utf16;
  *valid = true;
  for (size_t i = 0; i < length; ++i) {
    char32_t c = static_cast<char32_t>(text[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length &&
          static_cast<char32_t>(text[i + 1]) >= 0xDC00 &&
          static_cast<char32_t>(text[i + 1]) <= 0xDFFF) {
        utf16.push_back(static_cast<char16_t>(c));
        utf16.push_back(static_cast<char16_t>(text[++i]));
        continue;
      }
    }
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
      *valid = false;
      c = 0xFFFD;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      utf16.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      utf16.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      utf16.push_back(static_cast<char16_t>(c));
    }
  }
  // By this point utf16 holds only well-formed UTF-16.
  return Utf16ToUtf8(utf16);
}

// With a 16-bit wchar_t the units are copied as they are; otherwise surrogate pairs are combined
// into single code points.
std::wstring Utf8ToWide(std::string_view text) {
  const std::u16string utf16 = Utf8ToUtf16(text);
  if constexpr (sizeof(wchar_t) == 2) return std::wstring(utf16.begin(), utf16.end());
  std::wstring wide;
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    }
    wide.push_back(static_cast<wchar_t>(c));
  }
  return wide;
}

}  // namespace platform
