#pragma once

// Small operating-system operations that several subsystems share, all over the current machine:
// command lines for the product's own programs, starting programs and documents, the process
// list, elevation, GUID and locale texts, marks and durations in the registry, embedded
// resources, registry key trees, and two path queries. Any thread may call them.
//
// Text here is UTF-8 throughout (the machine takes UTF-8 command lines and paths), where the
// Windows build passes UTF-16.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace utils {

// "--name "value" " for each option in ascending order of name; empty for an empty map.
std::string BuildCommandLine(const std::map<std::string, std::string>& options);
// The value with backslashes doubled and quotes escaped, wrapped in quotes, then a space.
std::string QuoteArgument(std::string_view value);

// Starts `file` (a program, a document or a URL) with "open". Returns the program's exit code
// when `wait` is set and a process was started, 0 when started without waiting (or when a
// document went to the opener), and the Windows error code when the start failed.
// With `wait_ms` (milliseconds, only with `wait`) a program still running then is ended and the
// answer is kErrorTimeout (1460). With `cancelled` (only with `wait`), asked while the program
// runs: once it answers true the program is ended and the answer is kErrorCancelled (1223).
uint32_t ShellOpen(std::string_view file, std::string_view parameters, bool wait,
                   std::string_view directory, uint32_t wait_ms = 0xFFFFFFFF,
                   std::function<bool()> cancelled = nullptr);

// Id of the first process of the machine whose executable name equals `exe_name` without regard
// to case; 0 when none does.
uint32_t FindProcessId(std::string_view exe_name);

bool IsProcessElevated();

// A random (version 4) GUID as 36 upper-case characters without braces; all zeros when the
// random source fails.
std::string NewGuidText();

// "<language>-<country>" of the user's default locale (e.g. "zh-CN"); an unknown part is
// "DEFAULT_VALUE".
std::string LocaleText();

// Marks: REG_QWORD values under HKCU\<product key>\Mark. Set when present, of type REG_QWORD
// and not 0.
bool IsMarkSet(std::string_view name);
bool SetMark(std::string_view name);  // writes 1; true on success

// REG_QWORD under HKCU\<product key>\Duration; 0 when missing or of another type.
uint64_t ReadDuration(std::string_view name);

// Writes the executable's resource (type, id) to `target`, replacing any file there and creating
// its parent directory. Returns 0 on success and the Windows error code of the failing step;
// returns 0 without writing when an argument is missing or the resource is absent or empty (the
// caller checks the file).
uint32_t WriteResourceToFile(uint32_t id, std::string_view target, std::string_view type);

// Deletes HKLM\<key> with all its sub-keys. A key that does not exist counts as deleted. Empty
// components (a leading or trailing "\") are ignored; a key that names no sub-key ("", "\") is
// refused (false) rather than taken for the hive.
bool DeleteKeyTree(std::string_view key);

// Directory of the running executable (Windows form, no trailing separator).
std::string ModuleDirectory();

// Shell folder ids (CSIDL) the product asks for.
inline constexpr int kCsidlDesktop = 0x0000;
inline constexpr int kCsidlDesktopDirectory = 0x0010;
inline constexpr int kCsidlCommonPrograms = 0x0017;
inline constexpr int kCsidlAppData = 0x001A;
inline constexpr int kCsidlSystem = 0x0025;
inline constexpr int kCsidlProgramFiles = 0x0026;
// The folder's path; nullopt when the machine has no such folder (or the id is not one above).
std::optional<std::string> FolderPath(int csidl);

}  // namespace utils
