/*
 * Small operations over the current platform::Machine and the product's registry key. Each call
 * builds its inputs, asks the machine or registry, and hands back a plain value or a Windows error
 * code. No state is kept between calls. Deleting a registry tree is the one recursive piece: the
 * key is normalised first, then DeleteTree removes sub-keys before their parent.
 */
#include "sys/utils.h"

#include <fmt/core.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <vector>

#include "common/file_tree.h"
#include "common/product_paths.h"
#include "common/registry.h"
#include "platform/current_machine.h"
#include "platform/text.h"

namespace utils {

using platform::Hive;

std::string QuoteArgument(std::string_view value) {
  if (value.empty()) return "\"\" ";
  std::string escaped;
  escaped.reserve(value.size() + 4);
  for (char c : value) {
    if (c == '\\') escaped += '\\';
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  return fmt::format("\"{}\" ", escaped);
}

std::string BuildCommandLine(const std::map<std::string, std::string>& options) {
  std::string line;
  for (const auto& [name, value] : options) {  // std::map iterates in name order
    // Example: {b: "2", a: ""} gives --a "" --b "2" with a trailing space.
    line += fmt::format("--{} ", name);
    line += QuoteArgument(value);
  }
  return line;
}

uint32_t ShellOpen(std::string_view file, std::string_view parameters, bool wait,
                   std::string_view directory, uint32_t wait_ms, std::function<bool()> cancelled) {
  platform::StartOptions options;
  options.wait_ms = wait_ms;
  options.cancelled = std::move(cancelled);
  options.file = std::string(file);
  options.parameters = std::string(parameters);
  options.directory = std::string(directory);
  options.wait = wait;
  uint32_t exit_code = 0;
  platform::WinError error = platform::Current().StartProcess(options, &exit_code);
  if (error != platform::kErrorSuccess) return error;
  // A start error is returned as it is. The exit code counts only when the call waited; otherwise
  // success gives 0.
  return wait ? exit_code : 0;
}

uint32_t FindProcessId(std::string_view exe_name) {
  for (const auto& process : platform::Current().Processes()) {
    // Only the first match in the machine's process order is returned.
    if (platform::EqualsIgnoreCase(process.exe_name, exe_name)) return process.pid;
  }
  return 0;
}

bool IsProcessElevated() { return platform::Current().IsElevated(); }

std::string NewGuidText() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1) {
    bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4: random
    bytes[8] = (bytes[8] & 0x3F) | 0x80;  // RFC 4122 variant
  } else {
    bytes.fill(0);
  }
  // The first eight bytes are read big-endian into the leading fields, so the text shows the bytes
  // in order: bytes 01 02 03 04 begin it with 01020304.
  uint32_t data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                   (uint32_t{bytes[2]} << 8) | bytes[3];
  uint16_t data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  uint16_t data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     data1, data2, data3, bytes[8], bytes[9], bytes[10], bytes[11], bytes[12],
                     bytes[13], bytes[14], bytes[15]);
}

std::string LocaleText() {
  auto [language, country] = platform::Current().UserLocale();
  if (language.empty()) language = "DEFAULT_VALUE";
  if (country.empty()) country = "DEFAULT_VALUE";
  return language + "-" + country;
}

namespace {

std::string SubKey(std::string_view name) {
  return fmt::format("{}\\{}", ProductPaths::Instance().ProductKey(), name);
}

}  // namespace

bool IsMarkSet(std::string_view name) {
  auto value = registry::ReadQword(Hive::kCurrentUser, SubKey("Mark"), name);
  return value && *value != 0;
}

bool SetMark(std::string_view name) {
  return registry::WriteNumber(Hive::kCurrentUser, SubKey("Mark"), name, 1);
}

uint64_t ReadDuration(std::string_view name) {
  return registry::ReadQword(Hive::kCurrentUser, SubKey("Duration"), name).value_or(0);
}

uint32_t WriteResourceToFile(uint32_t id, std::string_view target, std::string_view type) {
  if (id == 0 || target.empty() || type.empty()) return 0;
  platform::Machine& machine = platform::Current();
  size_t slash = target.find_last_of('\\');
  if (slash != std::string_view::npos && slash > 0) {
    std::string_view parent = target.substr(0, slash);
    // A parent that is only a drive, as in C:\a.bin, becomes C:\, so the root is checked rather
    // than the drive-relative C:. A backslash at position 0 skips the check.
    if (parent.size() == 2 && parent[1] == ':') parent = target.substr(0, slash + 1);  // "C:\"
    if (machine.GetAttributes(parent) == platform::kInvalidFileAttributes) {
      // CreateDirectories gives a nonzero WinError on failure, and that error becomes the result.
      if (platform::WinError error = machine.CreateDirectories(parent)) return error;
    }
  }
  std::optional<std::string_view> resource = machine.FindResource(type, id);
  if (!resource || resource->empty()) return 0;
  return machine.WriteFile(target, *resource);
}

namespace {

bool DeleteTree(platform::Machine& machine, const std::string& key) {
  // A direct delete settles a key that has no sub-keys. When the delete fails but the key no
  // longer exists, that also counts as deleted.
  if (machine.RegDeleteKey(Hive::kLocalMachine, key) == platform::kErrorSuccess) return true;
  if (!machine.RegKeyExists(Hive::kLocalMachine, key)) return true;
  // Take the first sub-key each time, so the walk never works from a stale list. A sub-key that
  // is still first after its tree was "deleted" did not go: stop there instead of trying it
  // again for ever.
  std::string previous;
  for (;;) {
    std::vector<std::string> children;
    if (machine.RegEnumKeys(Hive::kLocalMachine, key, &children) != platform::kErrorSuccess ||
        children.empty() || platform::EqualsIgnoreCase(children.front(), previous)) {
      break;
    }
    previous = children.front();
    if (!DeleteTree(machine, key + "\\" + previous)) break;
  }
  // The key itself goes only after its sub-keys, and the result is true only when this last delete
  // succeeds.
  return machine.RegDeleteKey(Hive::kLocalMachine, key) == platform::kErrorSuccess;
}

// The key without empty components (A\B\ and \A\\B both become A\B): a sub-key joined onto a
// trailing "\" names no key, so the walk would never see it go.
std::string NormalizeKey(std::string_view key) {
  std::string normal;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('\\', start);
    if (end == std::string_view::npos) end = key.size();
    if (end > start) {
      if (!normal.empty()) normal += '\\';
      normal.append(key.substr(start, end - start));
    }
    start = end + 1;
  }
  return normal;
}

}  // namespace

bool DeleteKeyTree(std::string_view key) {
  std::string normal = NormalizeKey(key);
  if (normal.empty()) return false;  // never the hive itself ("" or "\\")
  return DeleteTree(platform::Current(), normal);
}

std::string ModuleDirectory() {
  std::string path = platform::Current().ModulePath();
  size_t slash = path.find_last_of('\\');
  // A path with no backslash gives an empty directory.
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::optional<std::string> FolderPath(int csidl) {
  using platform::KnownFolder;
  std::optional<KnownFolder> folder;
  switch (csidl) {
    case kCsidlDesktop:
    // Both desktop ids map to the same known folder. An id not listed leaves `folder` empty.
    case kCsidlDesktopDirectory:
      folder = KnownFolder::kDesktop;
      break;
    case kCsidlCommonPrograms:
      folder = KnownFolder::kCommonPrograms;
      break;
    case kCsidlAppData:
      folder = KnownFolder::kRoamingAppData;
      break;
    case kCsidlSystem:
      folder = KnownFolder::kSystem32;
      break;
    case kCsidlProgramFiles:
      folder = KnownFolder::kProgramFiles;
      break;
  }
  if (!folder) return std::nullopt;
  return platform::Current().KnownFolderPath(*folder);
}

}  // namespace utils
