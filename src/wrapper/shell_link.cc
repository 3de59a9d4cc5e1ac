/*
 * Serializes a ShellLink into the bytes of a .lnk file and computes the relative path stored in
 * it. Encode first gathers the non-empty counted strings and their flags, then writes the fixed
 * header, the link-information block built by LinkInfo, the string data and a zero terminal block,
 * every integer little-endian through Put16 and Put32. LinkInfo lays out the volume record and the
 * ANSI and UTF-16 copies of the target, deriving each offset from the sizes of the pieces before
 * it. RelativePath splits both paths on backslashes and climbs out of the link's folder to the
 * deepest shared directory.
 */
#include "wrapper/shell_link.h"

#include <cctype>
#include <vector>

#include "platform/text.h"

namespace shell_link {
namespace {

// Link flags of the header.
constexpr uint32_t kHasLinkInfo = 0x02;
constexpr uint32_t kHasName = 0x04;
constexpr uint32_t kHasRelativePath = 0x08;
constexpr uint32_t kHasWorkingDir = 0x10;
constexpr uint32_t kHasArguments = 0x20;
constexpr uint32_t kHasIconLocation = 0x40;
constexpr uint32_t kIsUnicode = 0x80;

// The header fields Encode writes add up to this size: 4 + 16 + 4 + 4 + 24 + 4 + 4 + 4 + 2 + 10 =
// 76 bytes.
constexpr uint32_t kHeaderSize = 0x4C;
// The shell-link class id {00021401-0000-0000-C000-000000000046} in its stored byte order.
constexpr uint8_t kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// A link-information header that carries the offsets of the Unicode paths as well.
constexpr uint32_t kLinkInfoHeaderSize = 0x24;
// The only link-info flag set: a volume record and a local base path are present, with no network
// location.
constexpr uint32_t kVolumeIdAndLocalBasePath = 0x01;
constexpr uint32_t kVolumeIdHeaderSize = 0x10;

// Counted strings store their length in 16 bits, so no string may exceed this many UTF-16 units.
constexpr size_t kMaxCountedChars = 0xFFFF;

// Low byte first, the order in which every integer of the format is stored.
void Put16(std::string* out, uint16_t value) {
  out->push_back(static_cast<char>(value & 0xFF));
  out->push_back(static_cast<char>(value >> 8));
}

void Put32(std::string* out, uint32_t value) {
  // Each push_back keeps the low eight bits of the shifted value, giving the four bytes lowest
  // first.
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>(value >> shift));
}

// Writes the units with no terminator or count; callers add whichever the format needs.
void PutUtf16(std::string* out, std::u16string_view text) {
  for (char16_t unit : text) Put16(out, static_cast<uint16_t>(unit));
}

// Accepts a letter, a colon and a backslash, as in "C:\x"; UNC paths, relative paths and a bare
// "C:" fail.
bool IsDrivePath(std::string_view path) {
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         path[2] == '\\';
}

// Splits on backslashes and drops empty pieces, so "\a\\b\" gives [a, b]; the loop runs through
// start == size so the last piece is taken, then stops at size + 1.
std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Offsets count from the start of the block. Example: an empty label and an 8-byte ANSI target
// give a 17-byte volume record, so the base path sits at 36 + 17 = 53, the empty suffix at 62, the
// UTF-16 path at 63, its suffix at 63 + 9 * 2 = 81, and the block is 83 bytes.
std::string LinkInfo(const ShellLink& link, uint32_t ansi_code_page) {
  std::string volume;
  const std::string label = platform::Utf8ToAnsi(link.volume_label, ansi_code_page);
  // The record's size counts its 16-byte header, the label and the label's terminator.
  Put32(&volume, static_cast<uint32_t>(kVolumeIdHeaderSize + label.size() + 1));
  Put32(&volume, link.drive_type);
  Put32(&volume, link.drive_serial);
  Put32(&volume, kVolumeIdHeaderSize);  // the label follows the VolumeID header, in ANSI
  volume += label;
  volume.push_back('\0');

  const std::string ansi_path = platform::Utf8ToAnsi(link.target, ansi_code_page);
  const std::u16string wide_path = platform::Utf8ToUtf16(link.target);

  const uint32_t volume_offset = kLinkInfoHeaderSize;
  const uint32_t base_path_offset = volume_offset + static_cast<uint32_t>(volume.size());
  const uint32_t suffix_offset = base_path_offset + static_cast<uint32_t>(ansi_path.size()) + 1;
  const uint32_t base_path_unicode_offset = suffix_offset + 1;
  const uint32_t suffix_unicode_offset =
      base_path_unicode_offset + static_cast<uint32_t>((wide_path.size() + 1) * 2);
  // The two bytes of the empty UTF-16 suffix's terminator close the block.
  const uint32_t size = suffix_unicode_offset + 2;

  std::string info;
  // Nine 32-bit fields make the 36 bytes of kLinkInfoHeaderSize, so the volume record starts right
  // after them.
  Put32(&info, size);
  Put32(&info, kLinkInfoHeaderSize);
  Put32(&info, kVolumeIdAndLocalBasePath);
  Put32(&info, volume_offset);
  Put32(&info, base_path_offset);
  Put32(&info, 0);  // no network location
  Put32(&info, suffix_offset);
  Put32(&info, base_path_unicode_offset);
  Put32(&info, suffix_unicode_offset);
  info += volume;
  info += ansi_path;
  info.push_back('\0');
  info.push_back('\0');  // the common path suffix: empty
  PutUtf16(&info, wide_path);
  Put16(&info, 0);
  Put16(&info, 0);  // the Unicode common path suffix: empty
  return info;
}

}  // namespace

// Builds into a local string and assigns *bytes only at the end, so each failure leaves it
// untouched.
bool Encode(const ShellLink& link, uint32_t ansi_code_page, std::string* bytes,
            std::string* error) {
  // An embedded NUL would cut the stored terminated path short, so it is refused along with
  // non-drive paths.
  if (!IsDrivePath(link.target) || link.target.find('\0') != std::string::npos) {
    *error = "the target is not an absolute path on a drive: " + link.target;
    return false;
  }
  // The counted strings in the order the format stores them, each with its flag.
  const std::pair<uint32_t, const std::string*> strings[] = {
      {kHasName, &link.description},
      {kHasRelativePath, &link.relative_path},
      {kHasWorkingDir, &link.working_directory},
      {kHasArguments, &link.arguments},
      {kHasIconLocation, &link.icon_location},
  };
  // Link information is always written and strings are always UTF-16; each other flag is added
  // only for a string that is present.
  uint32_t flags = kHasLinkInfo | kIsUnicode;
  std::string string_data;
  for (const auto& [flag, text] : strings) {
    // An empty string gets neither its flag nor any data.
    if (text->empty()) continue;
    const std::u16string wide = platform::Utf8ToUtf16(*text);
    if (wide.size() > kMaxCountedChars) {
      *error = "a string of the link is longer than 65535 characters";
      return false;
    }
    flags |= flag;
    // Each counted string is its UTF-16 unit count followed by the units, unterminated; the check
    // above keeps the count within 16 bits.
    Put16(&string_data, static_cast<uint16_t>(wide.size()));
    PutUtf16(&string_data, wide);
  }

  std::string out;
  Put32(&out, kHeaderSize);
  out.append(reinterpret_cast<const char*>(kLinkClsid), sizeof(kLinkClsid));
  Put32(&out, flags);
  Put32(&out, link.target_attributes);
  out.append(24, '\0');  // creation, access and write times: not known, left 0
  Put32(&out, link.target_size);
  // The cast keeps the two's-complement bits, so an index of -1 is stored as 0xFFFFFFFF.
  Put32(&out, static_cast<uint32_t>(link.icon_index));
  Put32(&out, link.show_command);
  Put16(&out, 0);        // no hot key
  out.append(10, '\0');  // reserved
  // Link information follows the header directly because no item-id list flag is set.
  out += LinkInfo(link, ansi_code_page);
  out += string_data;
  Put32(&out, 0);  // terminal block: no extra data
  *bytes = std::move(out);
  return true;
}

// Example: from "C:\dir" to "C:\dir\app.exe" gives ".\app.exe"; from "C:\Users\me" to
// "C:\Tools\app.exe" gives "..\..\Tools\app.exe".
std::string RelativePath(std::string_view link_folder, std::string_view target) {
  // The drive prefixes compare case-insensitively, so "c:" matches "C:"; a folder on D: and a
  // target on C: yield an empty path.
  if (!IsDrivePath(target) || link_folder.size() < 2 ||
      !platform::EqualsIgnoreCase(link_folder.substr(0, 2), target.substr(0, 2))) {
    return {};
  }
  const std::vector<std::string_view> from = Components(link_folder.substr(2));
  const std::vector<std::string_view> to = Components(target.substr(2));
  // A bare drive root has no file name to point at.
  if (to.empty()) return {};
  size_t common = 0;
  // The test common + 1 < to.size() keeps the target's file name out of the shared part, so the
  // name is always appended below.
  while (common < from.size() && common + 1 < to.size() &&
         platform::EqualsIgnoreCase(from[common], to[common])) {
    ++common;
  }
  std::string path;
  if (common == from.size()) {
    // The link's folder is a prefix of the target, so the path starts from the current directory.
    path = ".";
  } else {
    // One ".." for each folder of the link's path below the shared part, joined with backslashes.
    for (size_t i = common; i < from.size(); ++i) path += i == common ? ".." : "\\..";
  }
  for (size_t i = common; i < to.size(); ++i) {
    path += '\\';
    path += to[i];
  }
  return path;
}

}  // namespace shell_link
