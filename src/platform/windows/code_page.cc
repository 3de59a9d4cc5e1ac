// Windows ANSI code pages through the system's own tables, with the same answers for what a code
// page cannot hold as the Linux machine gives (platform/text.h): a character without a form in the
// code page becomes one "?" (a surrogate pair too; no "best fit" look-alikes), and a byte sequence
// that is not a character of the code page becomes U+FFFD.

#include "platform/windows/win_util.h"  // first: windows.h before any system header

#include <string>

#include "platform/text.h"

namespace platform {
namespace {

// One unit of the code page (a single byte, or a lead byte and its trail) as UTF-16, or nothing.
bool DecodeUnit(uint32_t code_page, std::string_view unit, std::wstring* out) {
  wchar_t wide[4];
  const int length = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, unit.data(),
                                         static_cast<int>(unit.size()), wide, 4);
  if (length <= 0) return false;
  out->append(wide, length);
  return true;
}

}  // namespace

std::string AnsiToUtf8(std::string_view text, uint32_t code_page) {
  if (text.empty()) return std::string();
  CPINFO info;
  if (!GetCPInfo(code_page, &info)) {
    // A code page the system does not have: only ASCII is certain.
    std::string out;
    for (char c : text) {
      if (static_cast<unsigned char>(c) < 0x80) {
        out.push_back(c);
      } else {
        AppendUtf8(0xFFFD, &out);
      }
    }
    return out;
  }
  const int size = static_cast<int>(text.size());
  int length = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length > 0) {
    std::wstring wide(length, L'\0');
    MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), length);
    return win::Narrow(wide);
  }
  // Something in it is not of the code page: unit by unit, each bad one replaced.
  std::wstring wide;
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<BYTE>(text[i]);
    const size_t unit = (info.MaxCharSize > 1 && IsDBCSLeadByteEx(code_page, byte)) ? 2 : 1;
    if (i + unit > text.size() || !DecodeUnit(code_page, text.substr(i, unit), &wide)) {
      wide.push_back(L'\xFFFD');
      i += 1;
      continue;
    }
    i += unit;
  }
  return win::Narrow(wide);
}

std::string Utf8ToAnsi(std::string_view text, uint32_t code_page) {
  if (text.empty()) return std::string();
  const std::wstring wide = win::Wide(text);
  if (!IsValidCodePage(code_page)) {
    // A code page the system does not have: only ASCII is certain.
    std::string out;
    for (size_t i = 0; i < wide.size(); ++i) {
      if (wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < wide.size()) ++i;
      out.push_back(wide[i] < 0x80 ? static_cast<char>(wide[i]) : '?');
    }
    return out;
  }
  // The UTF code pages hold every character and cannot tell a default was used.
  const bool can_default = code_page != CP_UTF8 && code_page != CP_UTF7;
  std::string out;
  char bytes[8];
  for (size_t i = 0; i < wide.size();) {
    // A surrogate pair is one character.
    const size_t units = (wide[i] >= 0xD800 && wide[i] <= 0xDBFF && i + 1 < wide.size()) ? 2 : 1;
    BOOL defaulted = FALSE;
    const int length = WideCharToMultiByte(
        code_page, can_default ? WC_NO_BEST_FIT_CHARS : 0, wide.data() + i,
        static_cast<int>(units), bytes, sizeof bytes, nullptr, can_default ? &defaulted : nullptr);
    if (length <= 0 || defaulted) {
      out.push_back('?');
    } else {
      out.append(bytes, length);
    }
    i += units;
  }
  return out;
}

}  // namespace platform
