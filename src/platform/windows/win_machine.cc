/*
 * Builds the Windows machine and answers its drive and naming questions. Machine::Open gathers
 * what Windows reports itself: user, NT version, ANSI code page and present drive letters. It then
 * reads an optional machine.json under the root through a fact-less WinMachine, takes only its
 * boolean "elevated" pin, and keeps the whole object in facts.raw. Drive queries the live volume
 * on each call, and SharedMemoryName ties kernel object names to the root through a hash of it.
 */
#include "platform/windows/win_util.h"  // first: windows.h before any system header

#include "platform/windows/win_machine.h"

#include <fmt/format.h>
#include <lmcons.h>
#include <winioctl.h>

#include <nlohmann/json.hpp>


namespace platform {
namespace {

// RtlGetVersion tells the true version; GetVersionExW answers what the manifest claims.
std::string NtVersion() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto get = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  // A missing export or a nonzero status yields a fixed fallback string rather than an error;
  // otherwise major, minor and build are joined with dots.
  if (get == nullptr || get(&info) != 0) return "10.0.19045";
  return fmt::format("{}.{}.{}", info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
}

std::string UserName() {
  wchar_t name[UNLEN + 1];
  DWORD size = UNLEN + 1;
  // On success size counts the terminating null, so size - 1 drops it: a 5-letter name gives size
  // 6 and a 5-character view. Failure yields the placeholder "user".
  if (!GetUserNameW(name, &size) || size == 0) return "user";
  return win::Narrow(std::wstring_view(name, size - 1));
}

uint64_t Fnv1a(std::string_view data) {
  uint64_t hash = 0xcbf29ce484222325ull;
  // Each byte is xored in, then multiplied; the product wraps modulo 2^64, so equal roots always
  // give equal hashes.
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// A volume handle for the storage queries ("\\.\C:"); no access right is needed for them.
win::Handle OpenVolume(char letter) {
  const wchar_t path[] = {L'\\', L'\\', L'.', L'\\', static_cast<wchar_t>(letter), L':', 0};
  return win::Handle(CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
}

template <typename Descriptor>
bool QueryStorageProperty(HANDLE volume, STORAGE_PROPERTY_ID id, Descriptor* out) {
  STORAGE_PROPERTY_QUERY query = {};
  query.PropertyId = id;
  query.QueryType = PropertyStandardQuery;
  DWORD returned = 0;
  // True only when the ioctl succeeds and filled at least the whole descriptor, so a short reply
  // leaves the caller's default in place.
  return DeviceIoControl(volume, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), out,
                         sizeof(*out), &returned, nullptr) &&
         returned >= sizeof(*out);
}

}  // namespace

std::unique_ptr<Machine> Machine::Open(const std::string& root, std::string* error) {
  std::string local_error;
  // A null error is pointed at a local sink, so every failure path may write *error
  // unconditionally.
  if (error == nullptr) error = &local_error;
  if (root.empty()) {
    *error = "the machine root is empty";
    return nullptr;
  }
  MachineFacts facts;
  facts.user = UserName();
  facts.nt_version = NtVersion();
  facts.ansi_code_page = GetACP();
  // The file operations need no facts: a bare machine serves for reading machine.json.
  WinMachine bare(root, MachineFacts{});
  const std::string full_root = bare.FullPath(root, "");
  bare.CreateDirectories(full_root);
  std::string text;
  const std::string json_path = full_root + "\\machine.json";
  nlohmann::json raw = nlohmann::json::object();
  // A missing or unreadable machine.json leaves raw an empty object; only a file that reads but
  // isn't a JSON object fails Open.
  if (bare.ReadFile(json_path, &text) == kErrorSuccess) {
    raw = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (raw.is_discarded() || !raw.is_object()) {
      *error = fmt::format("{}: not a JSON object", json_path);
      return nullptr;
    }
  }
  // Only a boolean "elevated" is taken out here; a non-boolean value is ignored, and IsElevated
  // then asks the process token.
  if (auto it = raw.find("elevated"); it != raw.end() && it->is_boolean()) {
    facts.elevated = it->get<bool>();
  }
  const uint32_t mask = GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    // Bit i stands for drive 'A' + i: a mask of 0x4 gives only 'C' with host path C:\. Only letter
    // and host path are filled here.
    if (!(mask & (1u << i))) continue;
    DriveInfo drive;
    drive.letter = static_cast<char>('A' + i);
    drive.host_path = fmt::format("{}:\\", drive.letter);
    facts.drives[drive.letter] = drive;
  }
  facts.raw = std::move(raw);
  return std::make_unique<WinMachine>(full_root, std::move(facts));
}

std::string Machine::DefaultRoot() {
  wchar_t value[32768];
  // The result is the length without terminator when the value fits, 0 when unset, or the needed
  // size when too long; only 1..32767 is taken.
  DWORD length = GetEnvironmentVariableW(L"PELORIN_MACHINE", value, 32768);
  if (length > 0 && length < 32768) return win::Narrow(std::wstring_view(value, length));
  length = GetEnvironmentVariableW(L"LOCALAPPDATA", value, 32768);
  std::string base = length > 0 && length < 32768 ? win::Narrow(std::wstring_view(value, length))
                                                  : std::string("C:\\");
  if (!base.empty() && base.back() != '\\') base += '\\';
  return base + "Pelorin\\machine";
}

WinMachine::WinMachine(std::string root, MachineFacts facts)
    : root_(std::move(root)), facts_(std::move(facts)) {}

WinMachine::~WinMachine() = default;

uint32_t WinMachine::LogicalDriveMask() const { return GetLogicalDrives(); }

std::optional<DriveInfo> WinMachine::Drive(char letter) const {
  // Lower case is folded ('c' becomes 'C'); anything outside A-Z or absent from the current drive
  // mask yields nullopt.
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z' || !(GetLogicalDrives() & (1u << (letter - 'A')))) {
    return std::nullopt;
  }
  DriveInfo drive;
  drive.letter = letter;
  drive.host_path = fmt::format("{}:\\", letter);
  const std::wstring root = win::Wide(drive.host_path);
  drive.type = static_cast<DriveType>(GetDriveTypeW(root.c_str()));
  wchar_t fs[MAX_PATH + 1] = {};
  DWORD flags = 0;
  if (GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, fs,
                            MAX_PATH + 1)) {
    drive.file_system = win::Narrow(fs);
    drive.read_only = (flags & FILE_READ_ONLY_VOLUME) != 0;
  }
  win::Handle volume = OpenVolume(letter);
  // Each storage query below is independent; one that fails leaves only its own field at the
  // default.
  if (volume.valid()) {
    STORAGE_DEVICE_DESCRIPTOR device = {};
    if (QueryStorageProperty(volume.get(), StorageDeviceProperty, &device)) {
      drive.bus = static_cast<BusType>(device.BusType);
    }
    DEVICE_SEEK_PENALTY_DESCRIPTOR seek = {};
    if (QueryStorageProperty(volume.get(), StorageDeviceSeekPenaltyProperty, &seek)) {
      drive.seek_penalty = seek.IncursSeekPenalty != 0;
    }
    DEVICE_TRIM_DESCRIPTOR trim = {};
    if (QueryStorageProperty(volume.get(), StorageDeviceTrimProperty, &trim)) {
      drive.trim = trim.TrimEnabled != 0;
    }
    STORAGE_DEVICE_NUMBER number = {};
    DWORD returned = 0;
    if (DeviceIoControl(volume.get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number,
                        sizeof(number), &returned, nullptr)) {
      drive.disk = number.DeviceNumber;
    }
  }
  return drive;
}

// Only the low 32 bits of the hash are kept, printed as 8 zero-padded hex digits.
std::string WinMachine::SharedMemoryName(Namespace ns, std::string_view name) const {
  // The hash keeps two machines (two roots, e.g. two tests) apart on one Windows.
  return fmt::format("{}\\pelorin-{:08x}-{}", ns == Namespace::kGlobal ? "Global" : "Local",
                     static_cast<uint32_t>(Fnv1a(root_)), name);
}

}  // namespace platform
