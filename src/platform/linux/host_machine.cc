// The host machine: opening, paths, known folders, registry forwarding and shared-memory names.

#include "platform/linux/host_machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/linux/host_util.h"
#include "platform/linux/registry_store.h"
#include "platform/text.h"
#include "platform/windows_path.h"

namespace platform {
namespace {

std::string ProcessCwd() {
  char buffer[4096];
  // getcwd fails on a working directory longer than the buffer or one already removed, and either
  // case falls back to the root.
  if (getcwd(buffer, sizeof(buffer)) == nullptr) return "/";
  return buffer;
}

// Writes the default machine.json without ever replacing one that another process wrote first:
// the text goes to a private temporary name and is linked into place, which fails if the name
// exists.
bool WriteDefaultMachineJson(const std::string& path, std::string* error) {
  // The process id in the temporary name keeps two processes writing at once from sharing one
  // temporary file.
  const std::string temp = fmt::format("{}.new-{}", path, getpid());
  const std::string text = DefaultMachineJson().dump(2) + "\n";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = fmt::format("{}: cannot create: {}", path, strerror(errno));
    return false;
  }
  // A single write must take the whole text, so a short write counts as failure. fsync comes
  // before the link, so the data is on disk before the name appears.
  const bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  const int write_errno = errno;
  close(fd);
  if (!written) {
    unlink(temp.c_str());
    *error = fmt::format("{}: cannot write: {}", path, strerror(write_errno));
    return false;
  }
  // EEXIST means another process placed the file first, which counts as success. The temporary
  // name is removed either way.
  const int rc = link(temp.c_str(), path.c_str());
  const int link_errno = errno;
  unlink(temp.c_str());
  if (rc != 0 && link_errno != EEXIST) {
    *error = fmt::format("{}: cannot create: {}", path, strerror(link_errno));
    return false;
  }
  return true;
}

// Finds `name` in host directory `dir` without regard to ASCII case. The exact spelling wins;
// among several other spellings the smallest in byte order, so the answer never depends on the
// directory's order.
bool FindNameIgnoringCase(const std::string& dir, const std::string& name, std::string* found) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (const struct dirent* entry = readdir(d)) {
    const std::string candidate = entry->d_name;
    if (!EqualsIgnoreCase(candidate, name)) continue;
    // Only a smaller spelling replaces the one held, so a search for readme among README and
    // ReadMe picks README ('E' sorts before 'e') in any directory order.
    if (!any || candidate < *found) *found = candidate;
    any = true;
  }
  closedir(d);
  return any;
}

}  // namespace

std::unique_ptr<Machine> Machine::Open(const std::string& root, std::string* error) {
  std::string local_error;
  if (error == nullptr) error = &local_error;
  if (root.empty()) {
    *error = "the machine root is empty";
    return nullptr;
  }
  // A relative root is taken against the process's working directory and normalized lexically,
  // before any link is followed.
  std::string absolute =
      host::LexicallyNormal(root[0] == '/' ? root : host::Join(ProcessCwd(), root));
  std::error_code ec;
  std::filesystem::create_directories(absolute, ec);
  if (ec || !host::IsDirectory(absolute)) {
    *error = fmt::format("{}: cannot create the machine directory: {}", absolute,
                         ec ? ec.message() : "not a directory");
    return nullptr;
  }
  // The root is resolved to its real path, so the prefix test on drive paths below compares real
  // paths.
  const std::string canonical = host::RealPath(absolute);
  const std::string json_path = canonical + "/machine.json";
  // If another process wrote machine.json first, that is not an error, and its file is the one
  // read.
  if (!host::Exists(json_path) && !WriteDefaultMachineJson(json_path, error)) return nullptr;
  std::string text;
  if (!host::ReadHostFile(json_path, &text)) {
    *error = fmt::format("{}: cannot read: {}", json_path, strerror(errno));
    return nullptr;
  }
  ParsedMachineJson parsed;
  std::string fault;
  if (!ParseMachineJson(text, canonical, &parsed, &fault)) {
    *error = fmt::format("{}: {}", json_path, fault);
    return nullptr;
  }
  // Drive directories inside the machine are the machine's own: create them. A drive elsewhere on
  // the host is the host's business.
  for (auto& [letter, drive] : parsed.facts.drives) {
    // Only drives under the root followed by a slash are created and replaced by their real path;
    // a drive outside keeps its path as configured. An empty RealPath also leaves the configured
    // path.
    if (drive.host_path.rfind(canonical + "/", 0) == 0) {
      std::filesystem::create_directories(drive.host_path, ec);
      const std::string real = host::RealPath(drive.host_path);
      if (!real.empty()) drive.host_path = real;
    }
  }
  std::filesystem::create_directories(canonical + "/run/mutex", ec);

  std::string registry_error;
  std::unique_ptr<RegistryStore> registry =
      RegistryStore::Open(canonical + "/registry.db", &registry_error);
  if (!registry) {
    *error = registry_error.find(canonical) == std::string::npos
                 ? fmt::format("{}/registry.db: {}", canonical, registry_error)
                 : registry_error;
    return nullptr;
  }

  auto machine = std::make_unique<HostMachine>(canonical, std::move(parsed), std::move(registry));
  // Without a C drive KnownFolderPath yields nothing, and none of these folders are made.
  for (KnownFolder folder :
       {KnownFolder::kProgramFiles, KnownFolder::kRoamingAppData, KnownFolder::kTemp,
        KnownFolder::kDesktop, KnownFolder::kCommonPrograms, KnownFolder::kSystem32}) {
    if (auto path = machine->KnownFolderPath(folder)) machine->CreateDirectories(*path);
  }
  return machine;
}

std::string Machine::DefaultRoot() {
  // A non-empty environment override is returned as given. Otherwise the root sits under an
  // absolute XDG_DATA_HOME, or else under HOME's .local/share, with / standing in when HOME is
  // unset or empty.
  if (const char* env = getenv("PELORIN_MACHINE"); env != nullptr && *env != '\0') return env;
  std::string data;
  if (const char* xdg = getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    data = xdg;
  } else {
    const char* home = getenv("HOME");
    data = host::Join(home != nullptr && *home != '\0' ? home : "/", ".local/share");
  }
  return host::Join(data, "pelorin/machine");
}

HostMachine::HostMachine(std::string root, ParsedMachineJson parsed,
                         std::unique_ptr<RegistryStore> registry)
    : root_(std::move(root)),
      facts_(std::move(parsed.facts)),
      drive_keys_(std::move(parsed.drive_keys)),
      registry_(std::move(registry)) {}

HostMachine::~HostMachine() = default;

// --- paths -------------------------------------------------------------------------------------

WinError HostMachine::Resolve(std::string_view path, bool write, Resolved* out) const {
  std::string_view form = path;
  if (form.size() >= 4 && form.substr(0, 4) == "\\\\?\\") form = form.substr(4);
  DrivePath parts;
  // The first split only checks that the raw form has a drive, and parts is then refilled from the
  // normalized form.
  if (!SplitDrivePath(form, &parts)) return kErrorBadPathname;
  const std::string full = NormalizeWindowsPath(form, "");
  SplitDrivePath(full, &parts);
  for (const std::string& name : parts.names) {
    if (!IsValidWindowsName(name)) return kErrorInvalidName;
  }
  const auto drive = facts_.drives.find(parts.drive);
  if (drive == facts_.drives.end()) return kErrorPathNotFound;
  if (write && drive->second.read_only) return kErrorWriteProtect;

  std::string host = drive->second.host_path;
  bool exists = true;
  // Each component is tried exactly and then case-insensitively, but only while every earlier one
  // existed. Once one is missing, the rest are appended as spelled. With drive C at /m/c holding
  // only docs, C:\Docs\new\File gives /m/c/docs/new/File.
  for (const std::string& name : parts.names) {
    const std::string exact = host::Join(host, name);
    if (exists && !host::Exists(exact)) {
      std::string found;
      if (FindNameIgnoringCase(host, name, &found)) {
        host = host::Join(host, found);
        continue;
      }
      exists = false;
    }
    host = exact;
  }
  out->host = std::move(host);
  out->drive = &drive->second;
  out->last_name = parts.names.empty() ? std::string() : parts.names.back();
  return kErrorSuccess;
}

std::optional<std::string> HostMachine::ToHostPath(std::string_view path) const {
  Resolved resolved;
  if (Resolve(path, false, &resolved) != kErrorSuccess) return std::nullopt;
  return resolved.host;
}

std::string HostMachine::ToWindowsPath(std::string_view host_path) const {
  std::string path(host_path);
  if (path.empty() || path[0] != '/') path = host::Join(ProcessCwd(), path);
  path = host::LexicallyNormal(path);

  // Picks the drive whose host path is the longest prefix ending at a component boundary. A drive
  // at / matches every path, and /m/c does not match /m/cd.
  const auto best_drive = [this](const std::string& p, const DriveInfo** best) {
    size_t best_length = 0;
    *best = nullptr;
    for (const auto& [letter, drive] : facts_.drives) {
      const std::string& base = drive.host_path;
      const bool inside = base == "/" || p == base || p.rfind(base + "/", 0) == 0;
      if (inside && (*best == nullptr || base.size() > best_length)) {
        *best = &drive;
        best_length = base.size();
      }
    }
  };
  const DriveInfo* drive;
  best_drive(path, &drive);
  if (drive == nullptr || drive->letter == 'Z') {
    // Perhaps the path reaches a drive through a symbolic link (a temporary directory under a
    // linked /tmp): try again with the real path of its longest existing part.
    std::string existing = path;
    std::string tail;
    // RealPath needs an existing path, so the loop climbs to the nearest existing ancestor and
    // collects the missing tail. For /tmp/x/y with only /tmp present, existing is /tmp and tail is
    // /x/y.
    while (existing != "/" && !host::Exists(existing)) {
      tail = "/" + host::Basename(existing) + tail;
      existing = host::Dirname(existing);
    }
    const std::string real = host::RealPath(existing);
    if (!real.empty()) {
      const std::string candidate = host::LexicallyNormal(real + tail);
      const DriveInfo* other;
      best_drive(candidate, &other);
      // The real path is used only when it reaches a drive other than Z; otherwise the lexical
      // path stands.
      if (other != nullptr && other->letter != 'Z') {
        path = candidate;
        drive = other;
      }
    }
  }
  std::string out = fmt::format("{}:\\", drive != nullptr ? drive->letter : 'Z');
  std::string_view rest = path;
  // A drive at / strips nothing. Leading slashes are then dropped, so /m/c/a/b on drive C at /m/c
  // becomes C:\a\b. With no drive at all, the whole host path goes under Z:.
  if (drive != nullptr && drive->host_path != "/") rest.remove_prefix(drive->host_path.size());
  while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  for (char c : rest) out.push_back(c == '/' ? '\\' : c);
  return out;
}

std::string HostMachine::FullPath(std::string_view path, std::string_view cwd) const {
  // An empty cwd means the process's own working directory, translated to its Windows form.
  if (cwd.empty()) return NormalizeWindowsPath(path, ToWindowsPath(ProcessCwd()));
  return NormalizeWindowsPath(path, cwd);
}

std::optional<std::string> HostMachine::KnownFolderPath(KnownFolder folder) const {
  if (!facts_.drives.count('C')) return std::nullopt;
  // Every folder lies on C, and the profile folder is named after facts_.user.
  const std::string profile = "C:\\Users\\" + facts_.user;
  switch (folder) {
    case KnownFolder::kProgramFiles:
      return "C:\\Program Files";
    case KnownFolder::kRoamingAppData:
      return profile + "\\AppData\\Roaming";
    case KnownFolder::kTemp:
      return profile + "\\AppData\\Local\\Temp";
    case KnownFolder::kDesktop:
      return profile + "\\Desktop";
    case KnownFolder::kCommonPrograms:
      return "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs";
    case KnownFolder::kSystem32:
      return "C:\\Windows\\System32";
  }
  return std::nullopt;
}

// --- registry ----------------------------------------------------------------------------------

WinError HostMachine::RegCreateKey(Hive hive, std::string_view key) {
  // Each registry call below passes its arguments unchanged to the store opened in Open and
  // returns its result.
  return registry_->CreateKey(hive, key);
}
bool HostMachine::RegKeyExists(Hive hive, std::string_view key) const {
  return registry_->KeyExists(hive, key);
}
WinError HostMachine::RegQueryValue(Hive hive, std::string_view key, std::string_view name,
                                    RegValue* value) const {
  return registry_->QueryValue(hive, key, name, value);
}
WinError HostMachine::RegSetValue(Hive hive, std::string_view key, std::string_view name,
                                  const RegValue& value) {
  return registry_->SetValue(hive, key, name, value);
}
WinError HostMachine::RegDeleteValue(Hive hive, std::string_view key, std::string_view name) {
  return registry_->DeleteValue(hive, key, name);
}
WinError HostMachine::RegDeleteKey(Hive hive, std::string_view key) {
  return registry_->DeleteKey(hive, key);
}
WinError HostMachine::RegEnumKeys(Hive hive, std::string_view key,
                                  std::vector<std::string>* names) const {
  return registry_->EnumKeys(hive, key, names);
}
WinError HostMachine::RegEnumValues(Hive hive, std::string_view key,
                                    std::vector<std::pair<std::string, RegValue>>* values) const {
  return registry_->EnumValues(hive, key, values);
}

// --- shared memory -----------------------------------------------------------------------------

std::string HostMachine::SharedMemoryName(Namespace ns, std::string_view name) const {
  // The root's hash is folded to 32 bits by XORing its halves, so machines with different roots
  // name the same object differently, and the namespace adds g or l.
  const uint64_t root_hash = host::Fnv1a(root_);
  std::string out =
      fmt::format("/pelorin-{:08x}-{}-", static_cast<uint32_t>(root_hash ^ (root_hash >> 32)),
                  ns == Namespace::kGlobal ? 'g' : 'l');
  // Names too long for one path component keep a prefix and a hash of the whole.
  std::string encoded = host::EncodeNameComponent(name);
  constexpr size_t kMaxName = 250;  // NAME_MAX (255) with room to spare
  // The prefix is 20 characters and the suffix 17, so an overlong encoded name keeps its first 213
  // characters and ends exactly at 250.
  if (out.size() + encoded.size() > kMaxName) {
    const std::string suffix = fmt::format("~{:016x}", host::Fnv1a(name));
    encoded.resize(kMaxName - out.size() - suffix.size());
    encoded += suffix;
  }
  return out + encoded;
}

}  // namespace platform
