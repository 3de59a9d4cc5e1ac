// Windows ANSI code pages through the system's own tables.


#include "platform/windows/win_util.h"  // first: windows.h before any system header

#include <string>

#include "platform/text.h"

namespace platform {

std::string AnsiToUtf8(std::string_view text, uint32_t code_page) {
  if (text.empty()) return std::string();
  const int length = MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0);
  if (length <= 0) {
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
  std::wstring wide(length, L'\0');
  MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                      length);
  return win::Narrow(wide);
}

std::string Utf8ToAnsi(std::string_view text, uint32_t code_page) {
  if (text.empty()) return std::string();
  const std::wstring wide = win::Wide(text);
  const int length = WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, "?", nullptr);
  if (length <= 0) {
    std::string out;
    for (wchar_t c : wide) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
  }
  std::string out(length, '\0');
  WideCharToMultiByte(code_page, 0, wide.data(), static_cast<int>(wide.size()), out.data(),
                      length, "?", nullptr);
  return out;
}

}  // namespace platform
