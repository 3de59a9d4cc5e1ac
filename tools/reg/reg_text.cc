/*
 * Converts between reg.exe's text forms and the raw value bytes held in RegValue, with string data
 * read and written as little-endian UTF-16. Key names are parsed into KeyPath and printed back
 * with long hive names. Query lines show string, multi-string and number types as text and any
 * other data as upper-case hex. ParseAddData builds the bytes ADD stores from /t, /d and /s. The
 * export functions produce a regedit version 5 file, and EncodeUtf16LeWithBom turns it into the
 * bytes written to disk.
 */
#include "reg_text.h"

#include <cinttypes>
#include <cstdio>

#include "platform/text.h"

namespace regtool {
namespace {

using platform::Hive;
using platform::RegType;
using platform::RegValue;

// A hex list line is broken after the byte that brings it to this many characters, so that with
// the ",\" the line stays within 80 columns.
constexpr size_t kHexLineBreak = 77;

// An odd trailing byte is dropped, so {0x41, 0x00, 0x42} gives one unit, u'A'.
std::vector<char16_t> Units(const std::vector<uint8_t>& data) {
  std::vector<char16_t> units;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  return units;
}

// Two digits per byte with no separator; for example, {0x0A, 0xFF} gives "0AFF".
std::string HexUpper(const std::vector<uint8_t>& data) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// Reads from the last byte down, so {0x78, 0x56, 0x34, 0x12} gives 0x12345678.
uint64_t LittleEndian(const std::vector<uint8_t>& data) {
  uint64_t n = 0;
  for (size_t i = data.size(); i-- > 0;) n = (n << 8) | data[i];
  return n;
}

// Writes the lowest byte first: n = 0x1234 with bytes = 4 appends 34 12 00 00.
void AppendLittleEndian(uint64_t n, size_t bytes, std::vector<uint8_t>* out) {
  for (size_t i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(n >> (8 * i)));
}

void AppendUtf16(std::string_view utf8, std::vector<uint8_t>* out) {
  for (char16_t u : platform::Utf8ToUtf16(utf8)) AppendLittleEndian(u, 2, out);
}

// Takes plain decimal or hex with a "0x" or "0X" prefix, with no sign or spaces. The prefix counts
// only with a digit after it, so "0x" alone is read as decimal and rejected at the 'x'.
std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t max) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // The limit is checked before multiplying. For a DWORD, "4294967295" passes, while
    // "4294967296" and "0x100000000" fail.
    if (n > (max - digit) / base) return std::nullopt;
    n = n * base + digit;
  }
  return n;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length in UTF-16 units, which is what regedit counts when it wraps a line.
size_t Utf16Length(std::string_view utf8) { return platform::Utf8ToUtf16(utf8).size(); }

// Backslash and double quote get a backslash in front; a"b\c becomes "a\"b\\c".
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// True when the bytes are one string with its terminating NUL and nothing that a quoted export
// could not carry.
bool IsCleanString(const std::vector<uint8_t>& data) {
  // Needs whole units, so empty or odd-length data is exported as a hex list instead. Bytes 41 00
  // 00 00 are units {u'A', 0} and pass.
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  const std::vector<char16_t> units = Units(data);
  if (units.back() != 0) return false;
  for (size_t i = 0; i + 1 < units.size(); ++i) {
    if (units[i] == 0 || units[i] == u'\r' || units[i] == u'\n') return false;
  }
  return true;
}

// `line` counts the current output line in UTF-16 units, with each byte and its comma adding 3.
// Once the count reaches kHexLineBreak, a backslash, CR LF and a two-space indent follow, and the
// count restarts at 2. The last byte gets neither comma nor break.
std::string HexList(std::string_view head, const std::vector<uint8_t>& data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(head);
  size_t line = Utf16Length(head);
  for (size_t i = 0; i < data.size(); ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
    if (i + 1 == data.size()) break;
    out.push_back(',');
    line += 3;
    if (line >= kHexLineBreak) {
      out += "\\\r\n  ";
      line = 2;
    }
  }
  return out;
}

}  // namespace

std::string_view HiveLongName(Hive hive) {
  switch (hive) {
    case Hive::kLocalMachine:
      return "HKEY_LOCAL_MACHINE";
    case Hive::kCurrentUser:
      return "HKEY_CURRENT_USER";
    case Hive::kClassesRoot:
      return "HKEY_CLASSES_ROOT";
  }
  return "";
}

// The root before the first backslash is matched in short or long form, ignoring case. With no
// backslash the whole text is the root, and the key is the hive itself.
std::optional<KeyPath> ParseKeyPath(std::string_view text) {
  const size_t slash = text.find('\\');
  const std::string_view root = text.substr(0, slash);
  KeyPath key;
  if (platform::EqualsIgnoreCase(root, "HKLM") ||
      platform::EqualsIgnoreCase(root, "HKEY_LOCAL_MACHINE")) {
    key.hive = Hive::kLocalMachine;
  } else if (platform::EqualsIgnoreCase(root, "HKCU") ||
             platform::EqualsIgnoreCase(root, "HKEY_CURRENT_USER")) {
    key.hive = Hive::kCurrentUser;
  } else if (platform::EqualsIgnoreCase(root, "HKCR") ||
             platform::EqualsIgnoreCase(root, "HKEY_CLASSES_ROOT")) {
    key.hive = Hive::kClassesRoot;
  } else {
    return std::nullopt;
  }
  if (slash != std::string_view::npos) {
    // Trailing backslashes are dropped, so "HKLM\Software\" names the same key as "HKLM\Software",
    // and "HKLM\" names the hive.
    std::string_view rest = text.substr(slash + 1);
    while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
    key.subkey = std::string(rest);
  }
  return key;
}

std::string FullKeyName(const KeyPath& key) {
  std::string name(HiveLongName(key.hive));
  if (!key.subkey.empty()) name += "\\" + key.subkey;
  return name;
}

std::string TypeName(RegType type) {
  switch (static_cast<uint32_t>(type)) {
    case 0:
      return "REG_NONE";
    case 1:
      return "REG_SZ";
    case 2:
      return "REG_EXPAND_SZ";
    case 3:
      return "REG_BINARY";
    case 4:
      return "REG_DWORD";
    case 5:
      return "REG_DWORD_BIG_ENDIAN";
    case 6:
      return "REG_LINK";
    case 7:
      return "REG_MULTI_SZ";
    case 8:
      return "REG_RESOURCE_LIST";
    case 9:
      return "REG_FULL_RESOURCE_DESCRIPTOR";
    case 10:
      return "REG_RESOURCE_REQUIREMENTS_LIST";
    case 11:
      return "REG_QWORD";
  }
  // Types outside the list print as their number in hex; type 20, for example, gives "0x14".
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(type));
  return buf;
}

// Only these seven types are accepted for /t, in any case.
std::optional<RegType> ParseTypeName(std::string_view name) {
  static const std::pair<std::string_view, RegType> kTypes[] = {
      {"REG_SZ", RegType::kSz},         {"REG_EXPAND_SZ", RegType::kExpandSz},
      {"REG_DWORD", RegType::kDword},   {"REG_QWORD", RegType::kQword},
      {"REG_BINARY", RegType::kBinary}, {"REG_MULTI_SZ", RegType::kMultiSz},
      {"REG_NONE", RegType::kNone},
  };
  for (const auto& [text, type] : kTypes) {
    if (platform::EqualsIgnoreCase(name, text)) return type;
  }
  return std::nullopt;
}

std::string DecodeRegString(const std::vector<uint8_t>& data) {
  std::u16string text;
  for (char16_t u : Units(data)) {
    if (u == 0) break;
    text.push_back(u);
  }
  return platform::Utf16ToUtf8(text);
}

std::string FormatQueryData(const RegValue& value) {
  char buf[32];
  switch (value.type) {
    case RegType::kSz:
    case RegType::kExpandSz:
      return DecodeRegString(value.data);
    case RegType::kMultiSz: {
      // The list ends at its first empty string, as every reader of REG_MULTI_SZ stops there.
      std::string out;
      std::u16string item;
      bool first = true;
      for (char16_t u : Units(value.data)) {
        if (u != 0) {
          item.push_back(u);
          continue;
        }
        // Example: units a,0,b,0,0 show as a\0b, with a literal backslash and zero between the
        // items.
        if (item.empty()) break;
        if (!first) out += "\\0";
        out += platform::Utf16ToUtf8(item);
        item.clear();
        first = false;
      }
      if (!item.empty()) {  // a last string without its NUL
        if (!first) out += "\\0";
        out += platform::Utf16ToUtf8(item);
      }
      return out;
    }
    // A DWORD or QWORD of the wrong size falls through to the hex output below.
    case RegType::kDword:
      if (value.data.size() != 4) break;
      std::snprintf(buf, sizeof buf, "0x%" PRIx64, LittleEndian(value.data));
      return buf;
    case RegType::kQword:
      if (value.data.size() != 8) break;
      std::snprintf(buf, sizeof buf, "0x%" PRIx64, LittleEndian(value.data));
      return buf;
    default:
      break;
  }
  return HexUpper(value.data);
}

std::string FormatQueryLine(std::string_view name, const RegValue& value) {
  return "    " + (name.empty() ? std::string("(Default)") : std::string(name)) + "    " +
         TypeName(value.type) + "    " + FormatQueryData(value);
}

// Replaces value's type and data. It returns false, and sets `error`, only for number or hex data
// that does not parse.
bool ParseAddData(RegType type, std::string_view data, std::string_view separator, RegValue* value,
                  std::string* error) {
  value->type = type;
  value->data.clear();
  switch (type) {
    case RegType::kSz:
    case RegType::kExpandSz:
      AppendUtf16(data, &value->data);
      AppendLittleEndian(0, 2, &value->data);
      return true;
    case RegType::kMultiSz: {
      // Without /s, strings are split at the two characters backslash and zero, as typed on the
      // command line.
      if (separator.empty()) separator = "\\0";
      // A separator at the very end closes the last string; it does not start an empty one.
      size_t start = 0;
      // With the default separator, "a\0b" stores the units a,0,b,0 and then the final 0. Empty
      // data stores only that final NUL, which is an empty list.
      while (start < data.size()) {
        size_t end = data.find(separator, start);
        if (end == std::string_view::npos) end = data.size();
        AppendUtf16(data.substr(start, end - start), &value->data);
        AppendLittleEndian(0, 2, &value->data);
        start = end + separator.size();
      }
      AppendLittleEndian(0, 2, &value->data);  // the empty string that ends the list
      return true;
    }
    case RegType::kDword:
    case RegType::kQword: {
      const bool dword = type == RegType::kDword;
      // An empty /d stores zero. Otherwise the number must fit the type, and it is stored as 4 or
      // 8 little-endian bytes.
      const std::optional<uint64_t> n = data.empty()
                                            ? std::optional<uint64_t>(0)
                                            : ParseNumber(data, dword ? UINT32_MAX : UINT64_MAX);
      if (!n) {
        *error = "ERROR: Invalid syntax. Specify valid numeric value for '/d'.";
        return false;
      }
      AppendLittleEndian(*n, dword ? 4 : 8, &value->data);
      return true;
    }
    case RegType::kBinary:
    case RegType::kNone:
    default: {
      // Any other type reads /d as pairs of hex digits with no separators; "0aFF" gives 0A FF, and
      // an empty /d gives empty data.
      if (data.size() % 2 != 0) {
        *error = "ERROR: Invalid syntax. Specify valid hexadecimal value for '/d'.";
        return false;
      }
      for (size_t i = 0; i < data.size(); i += 2) {
        const int hi = HexDigit(data[i]), lo = HexDigit(data[i + 1]);
        if (hi < 0 || lo < 0) {
          *error = "ERROR: Invalid syntax. Specify valid hexadecimal value for '/d'.";
          return false;
        }
        value->data.push_back(static_cast<uint8_t>(hi << 4 | lo));
      }
      return true;
    }
  }
}

// Only a clean REG_SZ and a four-byte REG_DWORD get readable forms; REG_EXPAND_SZ, REG_MULTI_SZ,
// REG_QWORD and everything else become hex lists.
std::string FormatExportValue(std::string_view name, const RegValue& value) {
  std::string out = name.empty() ? std::string("@") : Quoted(name);
  out += "=";
  const uint32_t type = static_cast<uint32_t>(value.type);
  if (value.type == RegType::kSz && IsCleanString(value.data)) {
    out += Quoted(DecodeRegString(value.data));
  } else if (value.type == RegType::kDword && value.data.size() == 4) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08" PRIx64, LittleEndian(value.data));
    out += buf;
  } else {
    char head[24];
    // REG_BINARY is written as "hex:", and other types carry their number, so REG_EXPAND_SZ gives
    // "hex(2):" and REG_QWORD gives "hex(b):".
    if (value.type == RegType::kBinary) {
      std::snprintf(head, sizeof head, "hex:");
    } else {
      std::snprintf(head, sizeof head, "hex(%x):", type);
    }
    out = HexList(out + head, value.data);
  }
  out += "\r\n";
  return out;
}

std::string FormatRegFile(const std::vector<ExportedKey>& keys) {
  std::string out = "Windows Registry Editor Version 5.00\r\n\r\n";
  for (const ExportedKey& key : keys) {
    out += "[" + key.full_name + "]\r\n";
    for (const auto& [name, value] : key.values) out += FormatExportValue(name, value);
    out += "\r\n";
  }
  return out;
}

// Begins with FF FE and writes each unit low byte first, so "A" becomes FF FE 41 00.
std::string EncodeUtf16LeWithBom(std::string_view utf8) {
  std::string out = "\xFF\xFE";
  for (char16_t u : platform::Utf8ToUtf16(utf8)) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

}  // namespace regtool
