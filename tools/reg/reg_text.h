#pragma once

// The text forms of the registry that reg.exe and regedit use: key names with their root
// ("HKLM\SOFTWARE\x", "HKEY_LOCAL_MACHINE\SOFTWARE\x"), type names, value data as `reg query`
// prints it and as `reg add /d` takes it, and the .reg export file. Pure functions, no machine
// needed.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/machine.h"

namespace regtool {

struct KeyPath {
  platform::Hive hive = platform::Hive::kLocalMachine;
  std::string subkey;  // relative to the hive, no leading or trailing "\"; empty for the root
};

// "HKLM\SOFTWARE\x", "hkey_local_machine\software\x\", "HKCU", "HKCR\.txt". nullopt for any other
// root (HKU, HKCC and remote names are not part of a machine).
std::optional<KeyPath> ParseKeyPath(std::string_view text);
// "HKEY_LOCAL_MACHINE\SOFTWARE\x" (just the root name for the root).
std::string FullKeyName(const KeyPath& key);
std::string_view HiveLongName(platform::Hive hive);

// "REG_SZ" for kSz and so on; the Windows names of types this machine never writes as well.
std::string TypeName(platform::RegType type);
// The types `add /t` accepts (case-insensitive): REG_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD,
// REG_BINARY, REG_MULTI_SZ, REG_NONE.
std::optional<platform::RegType> ParseTypeName(std::string_view name);

// Registry string bytes (UTF-16LE) as UTF-8, up to the first NUL or the end of the data (an odd
// last byte is dropped).
std::string DecodeRegString(const std::vector<uint8_t>& data);

// The data column of `reg query`: strings as text, REG_MULTI_SZ joined with the two characters
// "\0", numbers as "0x" and lower-case hex, everything else (and numbers of the wrong size) as
// upper-case hex bytes.
std::string FormatQueryData(const platform::RegValue& value);
// "    Name    REG_SZ    data" ("(Default)" for the empty name).
std::string FormatQueryLine(std::string_view name, const platform::RegValue& value);

// The bytes `add /t type /d data` stores. REG_DWORD and REG_QWORD take decimal or "0x" hex;
// REG_BINARY and REG_NONE take hex digit pairs; REG_MULTI_SZ splits `data` at `separator`
// ("\0" — backslash, zero — unless /s names another). false and *error (the whole "ERROR: ..."
// line) when the data does not fit the type.
bool ParseAddData(platform::RegType type, std::string_view data, std::string_view separator,
                  platform::RegValue* value, std::string* error);

// One key of an export: its full name and its values in enumeration order.
struct ExportedKey {
  std::string full_name;
  std::vector<std::pair<std::string, platform::RegValue>> values;
};

// The "name"=data entry of one value, in regedit's form: strings quoted with "\" and """ escaped,
// dword:0000000a, hex(b):..., hex(2):..., hex(7):..., hex:...; hex lists wrapped with ",\" after
// the byte that brings a line to 77 characters, continued on the next line after two spaces.
// A REG_SZ whose bytes are not one clean string (no terminating NUL, an odd size, a NUL, CR or
// LF inside) is written as hex(1):, so nothing is lost or splits a line; likewise a REG_DWORD
// that is not 4 bytes as hex(4):. Lines end with CRLF, the last one included.
std::string FormatExportValue(std::string_view name, const platform::RegValue& value);
// The whole file as UTF-8: the version line, a blank line, then each key as "[name]", its values
// and a blank line.
std::string FormatRegFile(const std::vector<ExportedKey>& keys);
// What `reg export` writes: UTF-16LE with a byte-order mark.
std::string EncodeUtf16LeWithBom(std::string_view utf8);

}  // namespace regtool
