#include "platform/registry_name.h"

#include "platform/text.h"

namespace platform {
namespace {

// Lower-case code point to its upper-case partner for the blocks FoldRegistryName covers.
char32_t UpperOf(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 0x20;
  if (c < 0xE0) return c;
  if (c <= 0xFE) return c == 0xF7 ? c : c - 0x20;  // Latin-1 letters, not the division sign
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A pairs. Dotted/dotless i, kra, 'n and long s have no simple partner here.
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    const bool odd_is_lower = (c < 0x138) || (c >= 0x14A && c <= 0x177);
    if (odd_is_lower) return (c & 1) ? c - 1 : c;
    return (c & 1) ? c : c - 1;  // 0x139..0x148 and 0x179..0x17E: even code points are lower
  }
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return c - 0x25;
  if (c >= 0x3B1 && c <= 0x3C1) return c - 0x20;
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if (c >= 0x3C3 && c <= 0x3CB) return c - 0x20;
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return c - 0x3F;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

}  // namespace

std::string FoldRegistryName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t i = 0;
  while (i < name.size()) {
    const auto b0 = static_cast<unsigned char>(name[i]);
    if (b0 < 0x80) {
      out.push_back(b0 >= 'a' && b0 <= 'z' ? static_cast<char>(b0 - 0x20) : name[i]);
      ++i;
      continue;
    }
    // Only two- and three-byte sequences can hold a letter we fold; anything else (longer
    // sequences, stray bytes) is copied as it stands.
    size_t len = 0;
    char32_t c = 0;
    if ((b0 & 0xE0) == 0xC0 && b0 >= 0xC2) {
      len = 2;
      c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      c = b0 & 0x0F;
    }
    bool valid = len != 0 && i + len <= name.size();
    for (size_t k = 1; valid && k < len; ++k) {
      const auto b = static_cast<unsigned char>(name[i + k]);
      valid = (b & 0xC0) == 0x80;
      c = (c << 6) | (b & 0x3F);
    }
    if (!valid || (len == 3 && c < 0x800)) {
      out.push_back(name[i]);
      ++i;
      continue;
    }
    const char32_t upper = UpperOf(c);
    if (upper == c) {
      out.append(name.substr(i, len));
    } else {
      AppendUtf8(upper, &out);
    }
    i += len;
  }
  return out;
}

}  // namespace platform
