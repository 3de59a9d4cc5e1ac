#pragma once

// The machine: the one seam between the product and the operating system. A machine is a directory
// tree (its root) that gives the product the Windows things it needs — drives and Windows-form
// paths, known folders, the registry, named mutexes, processes, shared-memory names — with Windows
// semantics. Product code never calls the operating system for these; it calls the current machine
// (current_machine.h). Tests open a fresh machine in a temporary directory, and wrap it
// (machine_wrapper.h) to make one chosen operation fail.
//
// Paths given to and returned by a machine are Windows-form UTF-8 ("C:\Program Files\Veltrix").
// Names of files, registry keys and values compare without regard to case and keep the case they
// were created with. All methods may be called from any thread unless a comment says otherwise.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/win_error.h"

namespace platform {

// ---------------------------------------------------------------------------------------------
// Facts of machine.json
// ---------------------------------------------------------------------------------------------

enum class DriveType : uint32_t {  // values of GetDriveTypeW
  kUnknown = 0,
  kNoRootDir = 1,
  kRemovable = 2,
  kFixed = 3,
  kRemote = 4,
  kCdRom = 5,
  kRamDisk = 6,
};

enum class BusType : uint32_t {  // values of STORAGE_BUS_TYPE
  kUnknown = 0x00,
  kScsi = 0x01,
  kAtapi = 0x02,
  kAta = 0x03,
  k1394 = 0x04,
  kSsa = 0x05,
  kFibre = 0x06,
  kUsb = 0x07,
  kRaid = 0x08,
  kiScsi = 0x09,
  kSas = 0x0A,
  kSata = 0x0B,
  kSd = 0x0C,
  kMmc = 0x0D,
  kVirtual = 0x0E,
  kFileBackedVirtual = 0x0F,
  kSpaces = 0x10,
  kNvme = 0x11,
};

// One drive letter. Optional members are facts whose query fails on this machine (the Windows
// query would fail or return too few bytes); product rules treat a missing fact as "does not
// decide".
struct DriveInfo {
  char letter = 'C';             // upper case
  std::string host_path;         // absolute host directory the drive root maps to
  DriveType type = DriveType::kFixed;
  std::string file_system;       // "NTFS", "ReFS", "FAT32", …; empty when the query fails
  std::optional<BusType> bus;
  std::optional<uint32_t> disk;  // physical disk number (IOCTL_STORAGE_GET_DEVICE_NUMBER)
  std::optional<bool> seek_penalty;
  std::optional<bool> trim;
  std::optional<uint16_t> rotation_rate;  // ATA IDENTIFY word 217: 1 = non-rotating
  bool read_only = false;
  std::optional<uint64_t> free_bytes;     // pinned free space; host statvfs when absent
};

// machine.json, parsed. `raw` keeps the whole document so that later modules can read facts
// that have no member here yet (screen, proxy, security products, …) without a schema change.
struct MachineFacts {
  std::string user = "user";
  std::optional<bool> elevated;  // absent: effective uid 0
  std::string nt_version = "10.0.19045";
  uint32_t ansi_code_page = 936;
  std::string opener;            // host program that opens URLs and documents; empty: none
  std::map<char, DriveInfo> drives;
  nlohmann::json raw;
};

// ---------------------------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------------------------

inline constexpr uint32_t kFileAttributeReadOnly = 0x01;
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeNormal = 0x80;
inline constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFF;

struct DirEntry {
  std::string name;  // file name only, as stored
  bool is_directory = false;
  uint64_t size = 0;
};

enum class OpenMode {
  kRead,           // existing file, read only
  kReadWrite,      // existing file
  kCreateAlways,   // create or truncate, read and write
  kOpenAlways,     // open or create, read and write, keep contents
};

// An open file. Positional I/O, so several threads may read or write distinct ranges at once.
class File {
 public:
  virtual ~File() = default;
  // Reads up to `size` bytes at `offset`; *read holds the count (0 at end of file).
  virtual WinError ReadAt(uint64_t offset, void* data, size_t size, size_t* read) = 0;
  // Writes all `size` bytes at `offset` or fails.
  virtual WinError WriteAt(uint64_t offset, const void* data, size_t size) = 0;
  virtual WinError Size(uint64_t* size) = 0;
  virtual WinError Truncate(uint64_t size) = 0;
  // Data and size reach the disk before it returns (fdatasync).
  virtual WinError Sync() = 0;
};

// ---------------------------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------------------------

enum class Hive { kLocalMachine, kCurrentUser, kClassesRoot };

enum class RegType : uint32_t {
  kNone = 0,
  kSz = 1,
  kExpandSz = 2,
  kBinary = 3,
  kDword = 4,
  kMultiSz = 7,
  kQword = 11,
};

// A value exactly as Windows stores it: REG_SZ is UTF-16LE with its terminating NUL, REG_QWORD is
// eight little-endian bytes. Nothing checks that the bytes fit the type; readers do.
struct RegValue {
  RegType type = RegType::kNone;
  std::vector<uint8_t> data;
};

// ---------------------------------------------------------------------------------------------
// Mutexes and processes
// ---------------------------------------------------------------------------------------------

// A handle on a named mutex. As on Windows, the mutex exists while any live process holds an open
// handle to it, owning it or not; destroying the handle (or the process dying) closes it, and the
// mutex ends with its last handle. Nothing waits for a mutex, so ownership is only recorded.
class MutexHandle {
 public:
  virtual ~MutexHandle() = default;
  // Gives up ownership but keeps the handle (ReleaseMutex): the mutex goes on existing.
  virtual void Release() = 0;
};

struct ProcessInfo {
  uint32_t pid = 0;
  std::string exe_name;  // file name of the executable, e.g. "PelorinStore.exe"
};

struct StartOptions {
  std::string file;         // Windows-form path of a program or document, or a URL
  std::string parameters;   // command-line text, split with the Windows rules
  std::string directory;    // Windows-form working directory; empty: the caller's
  bool wait = false;        // wait for exit and report the exit code
  // With `wait`: how long to wait. A program still running then is ended (TerminateProcess) and
  // the start answers kErrorTimeout. kWaitForever waits without limit.
  uint32_t wait_ms = 0xFFFFFFFF;
};
inline constexpr uint32_t kWaitForever = 0xFFFFFFFF;

enum class KnownFolder {
  kProgramFiles,     // C:\Program Files
  kRoamingAppData,   // C:\Users\<user>\AppData\Roaming
  kTemp,             // C:\Users\<user>\AppData\Local\Temp
  kDesktop,          // C:\Users\<user>\Desktop
  kCommonPrograms,   // C:\ProgramData\Microsoft\Windows\Start Menu\Programs
  kSystem32,         // C:\Windows\System32
};

enum class Namespace { kGlobal, kLocal };

// A library loaded into the process (LoadLibraryW). Destroying it unloads the library
// (FreeLibrary); addresses taken from it must not be used after that.
class Library {
 public:
  virtual ~Library() = default;
  // GetProcAddress: the address of an exported function or data symbol, nullptr when absent.
  virtual void* Symbol(std::string_view name) const = 0;
};

// ---------------------------------------------------------------------------------------------
// The machine
// ---------------------------------------------------------------------------------------------

class Machine {
 public:
  virtual ~Machine() = default;

  // Opens the machine at `root` (a host directory), creating it with a default machine.json when
  // it does not exist. A malformed machine.json gives nullptr and one line in *error naming the
  // file and the fault; nothing is overwritten.
  static std::unique_ptr<Machine> Open(const std::string& root, std::string* error);
  // The root that PELORIN_MACHINE names, else ${XDG_DATA_HOME:-$HOME/.local/share}/pelorin/machine.
  static std::string DefaultRoot();

  virtual const std::string& Root() const = 0;  // host path
  virtual const MachineFacts& Facts() const = 0;

  // --- paths -----------------------------------------------------------------------------------
  // Host path of a Windows-form path: drive letter through the drive table, each existing
  // component matched without regard to case, missing components kept as written. Fails (nullopt)
  // for a relative path, an unknown drive, or a name Windows refuses.
  virtual std::optional<std::string> ToHostPath(std::string_view path) const = 0;
  // Windows-form path of a host path: under the drive whose directory holds it (the longest
  // match), else Z:.
  virtual std::string ToWindowsPath(std::string_view host_path) const = 0;
  // GetFullPathNameW: resolves "." and "..", turns "/" into "\", joins a relative path to the
  // current directory (`cwd`, a Windows-form absolute path).
  virtual std::string FullPath(std::string_view path, std::string_view cwd) const = 0;
  virtual std::optional<std::string> KnownFolderPath(KnownFolder folder) const = 0;

  // --- files -----------------------------------------------------------------------------------
  // kInvalidFileAttributes when the path does not exist.
  virtual uint32_t GetAttributes(std::string_view path) const = 0;
  virtual WinError SetReadOnly(std::string_view path, bool read_only) = 0;
  // Marks a file as a program the machine may start, or clears that mark. Programs of this
  // machine are host executables under Windows names (Setup.exe), so an extracted program needs
  // the host's execute permission; a Windows build has no such mark and answers 0.
  virtual WinError SetExecutable(std::string_view path, bool executable) = 0;
  virtual WinError CreateDirectories(std::string_view path) = 0;  // with parents; exists = success
  virtual WinError RemoveDirectory(std::string_view path) = 0;    // empty directory only
  virtual WinError RemoveFile(std::string_view path) = 0;
  virtual WinError Rename(std::string_view from, std::string_view to, bool replace) = 0;
  virtual WinError ListDirectory(std::string_view path, std::vector<DirEntry>* entries) const = 0;
  virtual WinError ReadFile(std::string_view path, std::string* data) const = 0;
  // Creates or replaces the file with `data`; the parent directory must exist.
  virtual WinError WriteFile(std::string_view path, std::string_view data) = 0;
  virtual std::unique_ptr<File> OpenFile(std::string_view path, OpenMode mode,
                                         WinError* error) = 0;
  // Free bytes available to the caller on the volume holding `path` (pinned by machine.json for
  // its drive, else statvfs).
  virtual WinError FreeBytes(std::string_view path, uint64_t* bytes) const = 0;

  // --- drives ----------------------------------------------------------------------------------
  virtual uint32_t LogicalDriveMask() const = 0;  // bit 0 = A:
  // The drive's facts with host answers filled in where machine.json leaves them open.
  virtual std::optional<DriveInfo> Drive(char letter) const = 0;

  // --- registry (64-bit view only) ---------------------------------------------------------------
  // Key paths are relative to the hive, with "\" separators ("SOFTWARE\Veltrix\Pelorin").
  virtual WinError RegCreateKey(Hive hive, std::string_view key) = 0;  // with parents
  virtual bool RegKeyExists(Hive hive, std::string_view key) const = 0;
  virtual WinError RegQueryValue(Hive hive, std::string_view key, std::string_view name,
                                 RegValue* value) const = 0;
  // The key must exist (kErrorFileNotFound otherwise). An empty name is the key's default value.
  virtual WinError RegSetValue(Hive hive, std::string_view key, std::string_view name,
                               const RegValue& value) = 0;
  virtual WinError RegDeleteValue(Hive hive, std::string_view key, std::string_view name) = 0;
  // Fails with kErrorAccessDenied while the key has sub-keys, as RegDeleteKeyW does.
  virtual WinError RegDeleteKey(Hive hive, std::string_view key) = 0;
  virtual WinError RegEnumKeys(Hive hive, std::string_view key,
                               std::vector<std::string>* names) const = 0;
  virtual WinError RegEnumValues(Hive hive, std::string_view key,
                                 std::vector<std::pair<std::string, RegValue>>* values) const = 0;

  // --- mutexes ---------------------------------------------------------------------------------
  // Names carry their namespace ("Global\x", "Local\x"; no prefix means Local).
  // OpenMutexW: kErrorFileNotFound when no live process holds the mutex.
  virtual WinError OpenMutex(std::string_view name, std::unique_ptr<MutexHandle>* handle) = 0;
  // CreateMutexW: *already_exists is set when another holder had it (the handle then does not own
  // it); with initial_owner the new mutex is owned by the returned handle.
  virtual WinError CreateMutex(std::string_view name, bool initial_owner,
                               std::unique_ptr<MutexHandle>* handle, bool* already_exists) = 0;

  // --- processes -------------------------------------------------------------------------------
  // ShellExecuteExW with the verb "open": programs are started with the parameters; documents and
  // URLs go to the machine's opener. Returns 0 or the Windows error of the start; with `wait`,
  // *exit_code holds the program's exit code (0 for a document handed to the opener).
  virtual WinError StartProcess(const StartOptions& options, uint32_t* exit_code) = 0;
  // Processes that belong to this machine (same PELORIN_MACHINE), named by executable file name.
  virtual std::vector<ProcessInfo> Processes() const = 0;
  virtual uint32_t CurrentProcessId() const = 0;
  virtual bool IsElevated() const = 0;
  // Windows-form full path of the running executable.
  virtual std::string ModulePath() const = 0;
  // The user's default locale as ISO 639 language and ISO 3166 country ("zh", "CN"); empty parts
  // when unknown.
  virtual std::pair<std::string, std::string> UserLocale() const = 0;

  // --- libraries -------------------------------------------------------------------------------
  // LoadLibraryW of a Windows-form path. On failure returns nullptr, *error holds the Windows
  // code (kErrorFileNotFound, kErrorBadExeFormat, …) and, when given, *detail the loader's text.
  virtual std::unique_ptr<Library> LoadLibrary(std::string_view path, WinError* error,
                                               std::string* detail) = 0;

  // --- shared memory ---------------------------------------------------------------------------
  // The POSIX shared-memory object name for a channel of this machine: starts with "/", carries a
  // short hash of the root, so two machines on one host never share a name.
  virtual std::string SharedMemoryName(Namespace ns, std::string_view name) const = 0;
};

}  // namespace platform
