#pragma once

// Text conversions. Inside the product text is UTF-8; registry strings and Windows APIs are UTF-16.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Invalid sequences become U+FFFD, as MultiByteToWideChar/WideCharToMultiByte do with CP_UTF8.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
bool IsWellFormedUtf8(std::string_view text);
// Decodes one UTF-8 sequence at text[*pos] (pos < size) and moves *pos past it. An ill-formed
// sequence gives U+FFFD, sets *valid to false and consumes its maximal subpart (the longest prefix
// that could start a valid sequence, at least one byte), which is what the Unicode standard
// recommends and what Windows' CP_UTF8 decoder does.
char32_t DecodeUtf8(std::string_view text, size_t* pos, bool* valid);
// Appends one code point (at most U+10FFFF) in UTF-8.
void AppendUtf8(char32_t code, std::string* out);

// The host's wchar_t strings (UTF-32 on Linux, UTF-16 on Windows), as libraries that speak it
// hand them over. Embedded NULs are kept; a code point that Unicode does not allow (an unpaired
// surrogate, beyond U+10FFFF) becomes U+FFFD and clears *valid. Malformed UTF-8 becomes U+FFFD.
std::string WideToUtf8(std::wstring_view text, bool* valid);
std::wstring Utf8ToWide(std::string_view text);

// Text in a Windows ANSI code page (936, 1252, …), converted by the host (iconv on Linux,
// MultiByteToWideChar/WideCharToMultiByte on Windows). Characters that do not
// convert become "?" (to ANSI) or U+FFFD (to UTF-8).
std::string AnsiToUtf8(std::string_view text, uint32_t code_page);
std::string Utf8ToAnsi(std::string_view text, uint32_t code_page);

// Registry REG_SZ bytes: UTF-16LE with the terminating NUL.
std::vector<uint8_t> ToRegSz(std::string_view utf8);

// Splits a Windows command line with the rules of CommandLineToArgvW (the first argument is the
// program name: no backslash escapes there). An empty line gives no arguments (CommandLineToArgvW
// would answer the running program's path).
std::vector<std::string> SplitCommandLine(std::string_view command_line);

// ASCII case-insensitive comparison, the way file and registry names compare.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::string ToLowerAscii(std::string_view text);
std::string ToUpperAscii(std::string_view text);

// Two hex digits per byte, most significant first.
enum class HexCase { kLower, kUpper };
std::string HexEncode(std::string_view bytes, HexCase hex_case = HexCase::kLower);
inline std::string HexEncode(const uint8_t* bytes, size_t size,
                             HexCase hex_case = HexCase::kLower) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), size), hex_case);
}
// Appends `byte` as "%XX" (upper-case digits).
void AppendPercentEscape(unsigned char byte, std::string* out);
// Every byte of `text` except ASCII letters, digits and those in `unreserved` as "%XX".
std::string PercentEncode(std::string_view text, std::string_view unreserved);

}  // namespace platform
