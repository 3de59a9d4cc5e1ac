// Windows ANSI code pages on a Linux host: iconv knows them as "CP<n>".

#include <iconv.h>

#include <cerrno>
#include <string>

#include "platform/text.h"

namespace platform {
namespace {

// What a byte that does not convert becomes (U+FFFD, as MultiByteToWideChar gives).
constexpr char32_t kNoCharacter = 0xFFFD;

std::string IconvName(uint32_t code_page) {
  if (code_page == 65001) return "UTF-8";
  if (code_page == 20127) return "ASCII";
  if (code_page == 28591) return "ISO-8859-1";
  return "CP" + std::to_string(code_page);
}

// Runs iconv over `in`, calling on_bad(pos) for a sequence it cannot convert; on_bad returns how
// many input bytes to skip and appends its own replacement. Returns false when the code page is
// unknown to iconv.
template <typename OnBad>
bool Convert(const char* to, const char* from, std::string_view in, std::string* out,
             OnBad on_bad) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  size_t pos = 0;
  char buffer[1024];
  while (pos < in.size()) {
    char* src = const_cast<char*>(in.data() + pos);
    size_t src_left = in.size() - pos;
    char* dst = buffer;
    size_t dst_left = sizeof(buffer);
    const size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    const int err = errno;
    out->append(buffer, dst - buffer);
    pos = in.size() - src_left;
    if (rc != static_cast<size_t>(-1)) continue;
    if (err == E2BIG) continue;
    // EILSEQ or EINVAL (a sequence cut off at the end): replace and go on after it.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    pos += on_bad(pos, out);
  }
  // Flush any shift state.
  char* dst = buffer;
  size_t dst_left = sizeof(buffer);
  iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out->append(buffer, dst - buffer);
  iconv_close(cd);
  return true;
}

}  // namespace

std::string AnsiToUtf8(std::string_view text, uint32_t code_page) {
  std::string out;
  const bool known =
      Convert("UTF-8", IconvName(code_page).c_str(), text, &out, [](size_t, std::string* o) {
        AppendUtf8(kNoCharacter, o);
        return size_t{1};
      });
  if (known) return out;
  // A code page iconv does not know: only ASCII is certain.
  out.clear();
  for (char c : text) {
    if (static_cast<uint8_t>(c) < 0x80) {
      out.push_back(c);
    } else {
      AppendUtf8(kNoCharacter, &out);
    }
  }
  return out;
}

std::string Utf8ToAnsi(std::string_view text, uint32_t code_page) {
  std::string out;
  const auto skip_character = [text](size_t pos, std::string* o) {
    size_t next = pos;
    bool valid;
    DecodeUtf8(text, &next, &valid);
    o->push_back('?');
    return next - pos;
  };
  if (Convert(IconvName(code_page).c_str(), "UTF-8", text, &out, skip_character)) return out;
  out.clear();
  size_t pos = 0;
  while (pos < text.size()) {
    const uint8_t c = static_cast<uint8_t>(text[pos]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++pos;
    } else {
      pos += skip_character(pos, &out);
    }
  }
  return out;
}

}  // namespace platform
