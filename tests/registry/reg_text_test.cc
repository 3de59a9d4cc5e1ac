/*
 * Tests reg_text's formatting and parsing without any machine. It covers key paths with short or
 * long root names, reg query lines, reg add data for each type, and .reg export with hex lists
 * wrapped at 77 columns. ExportMatchesTheGoldenFile formats GoldenKeys and compares the result
 * with the fixture file, which reg_tool_test also expects from a real export, so the formatter and
 * the tool must agree byte for byte.
 */
#include "reg_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "golden_keys.h"
#include "platform/text.h"

namespace regtool {
namespace {

using platform::Hive;
using platform::RegType;
using platform::RegValue;

// Builds UTF-16LE bytes with a terminating NUL, the stored form of a REG_SZ value.
std::vector<uint8_t> Sz(std::string_view text) { return platform::ToRegSz(text); }

// Binary mode keeps the UTF-16 bytes and CRLFs intact. A missing file reads as empty, which the
// golden test asserts against.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(RegText, ParsesKeyNamesWithShortAndLongRoots) {
  const struct {
    const char* text;
    Hive hive;
    const char* subkey;
    const char* full;
  } cases[] = {
      {"HKLM\\SOFTWARE\\Veltrix\\Pelorin", Hive::kLocalMachine, "SOFTWARE\\Veltrix\\Pelorin",
       "HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrix\\Pelorin"},
      {"hkey_local_machine\\Software\\", Hive::kLocalMachine, "Software",
       "HKEY_LOCAL_MACHINE\\Software"},
      {"HKCU\\Software\\x", Hive::kCurrentUser, "Software\\x", "HKEY_CURRENT_USER\\Software\\x"},
      {"HKEY_CURRENT_USER", Hive::kCurrentUser, "", "HKEY_CURRENT_USER"},
      {"HKCR\\.txt", Hive::kClassesRoot, ".txt", "HKEY_CLASSES_ROOT\\.txt"},
      {"HKEY_CLASSES_ROOT\\pelorin", Hive::kClassesRoot, "pelorin", "HKEY_CLASSES_ROOT\\pelorin"},
  };
  // The subkey keeps its letter case and loses a trailing backslash, and FullKeyName always spells
  // the root in long form, for example "HKCR\\.txt" becomes "HKEY_CLASSES_ROOT\\.txt".
  for (const auto& c : cases) {
    const std::optional<KeyPath> key = ParseKeyPath(c.text);
    ASSERT_TRUE(key) << c.text;
    EXPECT_EQ(key->hive, c.hive) << c.text;
    EXPECT_EQ(key->subkey, c.subkey) << c.text;
    EXPECT_EQ(FullKeyName(*key), c.full) << c.text;
  }
  // Refused: HKU, a root with extra letters, a remote host prefix, a path with no root, and empty
  // text.
  for (const char* bad : {"HKU\\x", "HKLMX\\x", "\\\\host\\HKLM\\x", "SOFTWARE\\x", ""}) {
    EXPECT_FALSE(ParseKeyPath(bad)) << bad;
  }
}

// Each line has a four-space indent and four-space separators. An unnamed value shows as
// (Default). A string is shown without its terminator, and DWORD and QWORD values appear as
// lowercase 0x hex. A DWORD that is not four bytes shows its raw bytes, binary data is uppercase
// hex, and multi-strings are joined by a literal \0. So the bytes a,NUL,NUL,NUL,b,NUL,c,NUL give
// the strings "a" and "bc", shown as "a\\0bc".
TEST(RegText, FormatsQueryLinesAsRegExe) {
  const struct {
    const char* name;
    RegValue value;
    const char* line;
  } cases[] = {
      {"InstallPath",
       {RegType::kSz, Sz("C:\\Program Files")},
       "    InstallPath    REG_SZ    C:\\Program Files"},
      {"", {RegType::kSz, Sz("x")}, "    (Default)    REG_SZ    x"},
      {"NoNul", {RegType::kSz, {'a', 0, 'b', 0}}, "    NoNul    REG_SZ    ab"},
      {"Path", {RegType::kExpandSz, Sz("%TEMP%")}, "    Path    REG_EXPAND_SZ    %TEMP%"},
      {"Count", {RegType::kDword, {0x0A, 0, 0, 0}}, "    Count    REG_DWORD    0xa"},
      {"Max", {RegType::kDword, {0xFF, 0xFF, 0xFF, 0xFF}}, "    Max    REG_DWORD    0xffffffff"},
      {"Short", {RegType::kDword, {1, 2}}, "    Short    REG_DWORD    0102"},
      {"Id", {RegType::kQword, {0xD0, 0x07, 0, 0, 0, 0, 0, 0}}, "    Id    REG_QWORD    0x7d0"},
      {"Blob", {RegType::kBinary, {0x00, 0xAB, 0x0F}}, "    Blob    REG_BINARY    00AB0F"},
      {"List",
       {RegType::kMultiSz, {'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}},
       "    List    REG_MULTI_SZ    a\\0bc"},
      {"None", {RegType::kNone, {}}, "    None    REG_NONE    "},
      {"名称", {RegType::kSz, Sz("值")}, "    名称    REG_SZ    值"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatQueryLine(c.name, c.value), c.line) << c.line;
}

// Strings gain a terminator. Numbers take decimal or 0x hex, and empty DWORD data is zero.
// Multi-strings split on a literal \0 or on the given separator, and a trailing separator adds no
// empty string. Empty multi-string data is just the final two NULs.
TEST(RegText, ParsesAddDataForEachType) {
  const struct {
    RegType type;
    const char* data;
    const char* separator;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {RegType::kSz, "ab", "", {'a', 0, 'b', 0, 0, 0}},
      {RegType::kSz, "", "", {0, 0}},
      {RegType::kExpandSz, "%X%", "", {'%', 0, 'X', 0, '%', 0, 0, 0}},
      {RegType::kDword, "10", "", {10, 0, 0, 0}},
      {RegType::kDword, "0xFFFFFFFF", "", {0xFF, 0xFF, 0xFF, 0xFF}},
      {RegType::kDword, "", "", {0, 0, 0, 0}},
      {RegType::kQword, "2000", "", {0xD0, 0x07, 0, 0, 0, 0, 0, 0}},
      {RegType::kQword, "0x8000000000000000", "", {0, 0, 0, 0, 0, 0, 0, 0x80}},
      {RegType::kBinary, "00aBFf", "", {0x00, 0xAB, 0xFF}},
      {RegType::kNone, "", "", {}},
      {RegType::kMultiSz, "a\\0b", "", {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      {RegType::kMultiSz, "a\\0", "", {'a', 0, 0, 0, 0, 0}},
      {RegType::kMultiSz, "a#b", "#", {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
      {RegType::kMultiSz, "", "", {0, 0}},
  };
  for (const auto& c : cases) {
    RegValue value;
    std::string error;
    ASSERT_TRUE(ParseAddData(c.type, c.data, c.separator, &value, &error)) << c.data << error;
    EXPECT_EQ(value.type, c.type) << c.data;
    EXPECT_EQ(value.data, c.bytes) << c.data;
  }

  const struct {
    RegType type;
    const char* data;
  } bad[] = {
      {RegType::kDword, "4294967296"},
      {RegType::kDword, "-1"},
      {RegType::kDword, "12ab"},
      {RegType::kDword, "0x"},
      {RegType::kQword, "0x1FFFFFFFFFFFFFFFF"},
      {RegType::kBinary, "abc"},
      {RegType::kBinary, "zz"},
  };
  // Refused: values past 32 or 64 bits, a minus sign, trailing letters, a bare 0x, an odd count of
  // hex digits and non-hex digits.
  for (const auto& c : bad) {
    RegValue value;
    std::string error;
    EXPECT_FALSE(ParseAddData(c.type, c.data, "", &value, &error)) << c.data;
    // rfind at position 0 is a prefix test: the message must begin with the reg-style syntax
    // error.
    EXPECT_EQ(error.rfind("ERROR: Invalid syntax.", 0), 0u) << error;
  }
  // Type names match in any letter case, and REG_LINK is not among them.
  EXPECT_EQ(ParseTypeName("reg_qword"), RegType::kQword);
  EXPECT_FALSE(ParseTypeName("REG_LINK"));
}

TEST(RegText, WrapsHexListsAtSeventySevenColumns) {
  std::vector<uint8_t> bytes(47);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  // 11 characters of head + 22 bytes reach column 77: the line breaks there; the next ones hold
  // 25 bytes after their two-space indent.
  EXPECT_EQ(FormatExportValue("Blob", {RegType::kBinary, bytes}),
            "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\r\n"
            "  16,17,18,19,1a,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,2d,2e\r\n");
  // 22 bytes end exactly where a break would go: no dangling continuation.
  bytes.resize(22);
  // 11 head characters plus 22 bytes of three characters each is 77, and with nothing left no
  // backslash follows.
  EXPECT_EQ(FormatExportValue("Blob", {RegType::kBinary, bytes}),
            "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15\r\n");
  // The head is counted in UTF-16 characters, not UTF-8 bytes: "数据" is two.
  bytes.assign(24, 0xAA);
  // In UTF-8 the head "\"数据\"=hex:" is 13 bytes but only 9 UTF-16 characters; counted as 9, the
  // first line takes 23 of the 24 bytes and a single "aa" wraps.
  const std::string wrapped = FormatExportValue("数据", {RegType::kBinary, bytes});
  EXPECT_EQ(wrapped.substr(wrapped.find("\\\r\n")), "\\\r\n  aa\r\n");
}

// A string without a terminator, an empty one, one with a control character or with an embedded
// NUL exports as hex(n), with n the type number. So does a DWORD of the wrong size. Clean strings
// are quoted with backslash and quote escaped.
TEST(RegText, ExportsValuesThatAreNotCleanStringsAsHex) {
  const struct {
    RegValue value;
    const char* line;
  } cases[] = {
      {{RegType::kSz, {'a', 0, 'b', 0}}, "@=hex(1):61,00,62,00\r\n"},
      {{RegType::kSz, {}}, "@=hex(1):\r\n"},
      {{RegType::kSz, Sz("a\nb")}, "@=hex(1):61,00,0a,00,62,00,00,00\r\n"},
      {{RegType::kSz, {'a', 0, 0, 0, 'b', 0, 0, 0}}, "@=hex(1):61,00,00,00,62,00,00,00\r\n"},
      {{RegType::kDword, {1, 0}}, "@=hex(4):01,00\r\n"},
      {{RegType::kSz, Sz("C:\\\"x\"")}, "@=\"C:\\\\\\\"x\\\"\"\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatExportValue("", c.value), c.line) << c.line;
}

TEST(RegText, ExportMatchesTheGoldenFile) {
  const std::string golden = ReadFile(fixture::GoldenPath());
  ASSERT_FALSE(golden.empty());
  // FormatRegFile builds the text and EncodeUtf16LeWithBom produces the file bytes that are
  // compared.
  const std::string file = EncodeUtf16LeWithBom(FormatRegFile(fixture::GoldenKeys()));
  EXPECT_EQ(file, golden);
  ASSERT_GE(file.size(), 4u);
  // A BOM FF FE, then "W" as UTF-16LE, the first letter of the header line.
  EXPECT_EQ(file.substr(0, 4), std::string("\xFF\xFEW\0", 4));
}

}  // namespace
}  // namespace regtool
