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

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/shared_memory.h"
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

// A read-only JSON document, shared by copies. This header is included almost everywhere, and
// the JSON library is costly to compile, so the document is held through a pointer to a type
// declared here only; whoever reads it includes <nlohmann/json.hpp>. A holder never assigned reads
// as null.
class JsonDocument {
 public:
  JsonDocument() = default;
  JsonDocument(nlohmann::json document);  // NOLINT: assigned from a document like a json
  const nlohmann::json& operator*() const;
  const nlohmann::json* operator->() const { return &**this; }

 private:
  std::shared_ptr<const nlohmann::json> document_;
};

// machine.json, parsed. `raw` keeps the whole document so that later modules can read facts
// that have no member here yet (screen, proxy, security products, …) without a schema change:
// `facts.raw->contains("screen")`, `(*facts.raw)["screen"]`.
struct MachineFacts {
  std::string user = "user";
  std::optional<bool> elevated;  // absent: effective uid 0
  std::string nt_version = "10.0.19045";
  uint32_t ansi_code_page = 936;
  std::string opener;            // host program that opens URLs and documents; empty: none
  std::map<char, DriveInfo> drives;
  JsonDocument raw;
};

// ---------------------------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------------------------

inline constexpr uint32_t kFileAttributeReadOnly = 0x01;
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeNormal = 0x80;
inline constexpr uint32_t kFileAttributeReparsePoint = 0x400;  // a symbolic link
inline constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFF;

struct DirEntry {
  std::string name;  // file name only, as stored
  // For a link: whether it points at a directory (false when it dangles), as Windows marks a
  // directory link with the directory attribute.
  bool is_directory = false;
  // A symbolic link (a reparse point on Windows). Whoever walks a tree must not descend through
  // it: what it points at belongs to someone else. RemoveFile (a file link) and RemoveDirectory
  // (a directory link) remove the link itself.
  bool is_link = false;
  uint64_t size = 0;  // 0 for directories and links
};

enum class OpenMode {
  kRead,           // existing file, read only
  kReadWrite,      // existing file
  kCreateAlways,   // create or truncate, read and write
  kOpenAlways,     // open or create, read and write, keep contents
  // Open or create, keep contents; every WriteAt goes to the end of the file as it is at that
  // moment, whatever the offset (FILE_APPEND_DATA; O_APPEND). One WriteAt is one write, so writers
  // in several processes never overwrite or tear each other's records.
  kAppend,
  // Create a new file (kErrorFileExists when the name is taken), read and write, open to its
  // owner only and startable by it (mode 0700 on this host, an owner-only DACL on Windows): for
  // a program downloaded to be started, which no one else may read or change meanwhile.
  kCreatePrivate,
};

// An open file. Positional I/O, so several threads may read or write distinct ranges at once.
class File {
 public:
  virtual ~File() = default;
  // Reads up to `size` bytes at `offset`; *read holds the count (0 at end of file).
  virtual WinError ReadAt(uint64_t offset, void* data, size_t size, size_t* read) = 0;
  // Writes all `size` bytes at `offset` (at the end in kAppend mode) or fails.
  virtual WinError WriteAt(uint64_t offset, const void* data, size_t size) = 0;
  virtual WinError Size(uint64_t* size) = 0;
  virtual WinError Truncate(uint64_t size) = 0;
  // Data and size reach the disk before it returns (fdatasync).
  virtual WinError Sync() = 0;
  // Allocates disk space for the first `size` bytes (growing the file to at least `size`), so
  // later writes inside that range cannot run out of space. kErrorDiskFull when it does not fit;
  // the file's length is then unspecified. kErrorNotSupported where files cannot reserve space.
  virtual WinError Reserve(uint64_t size) {
    (void)size;
    return kErrorNotSupported;
  }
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
  // With `wait`, when set: asked every few milliseconds while the program runs (from the waiting
  // thread); once it answers true the program is ended and the start answers kErrorCancelled.
  std::function<bool()> cancelled;
  // With a program: start the bytes of this open file (the caller checked them) rather than
  // whatever `file` names by the time it starts; `file` must still name the same file and is the
  // program's name. The caller keeps it open until StartProcess returns. Null: start `file`.
  const File* image = nullptr;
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
// Host facts, hidden programs, firewall rules
// ---------------------------------------------------------------------------------------------

// The processor as CPUID and the native system information describe it.
struct CpuFacts {
  uint32_t max_leaf = 0;  // CPUID leaf 0 EAX
  std::string vendor_id;  // CPUID leaf 0 EBX EDX ECX, e.g. "GenuineIntel"
  std::string brand;      // leaves 0x80000002..4 up to the first zero; empty when not given
  bool vmx = false;       // leaf 1 ECX bit 5
  bool svm = false;       // leaf 0x80000001 ECX bit 2
  bool firmware_virtualization = false;  // processor feature 21
  uint32_t architecture = 9;  // PROCESSOR_ARCHITECTURE_* of the native system information
  uint32_t threads = 0;       // hardware threads
  // Instruction sets the processor has and the system lets a program use (AVX and AVX2 also need
  // the system to keep the YMM state: leaf 1 ECX bit 27 OSXSAVE and XCR0 bits 1 and 2).
  bool avx = false;    // leaf 1 ECX bit 28
  bool avx2 = false;   // leaf 7 EBX bit 5
  bool aes = false;    // leaf 1 ECX bit 25
  bool movbe = false;  // leaf 1 ECX bit 22
  // Second-level address translation (Intel EPT, AMD NPT), as the system reports it
  // (processor feature 20).
  bool slat = false;
};

// The primary screen as the system reports it to this process.
struct ScreenFacts {
  uint32_t width = 0;  // pixels
  uint32_t height = 0;
  double dpi_x = 0;    // logical pixels per inch
  double dpi_y = 0;
};

struct MemoryFacts {
  std::optional<uint64_t> installed_kib;  // GetPhysicallyInstalledSystemMemory; nullopt: fails
  uint64_t total_bytes = 0;               // GlobalMemoryStatusEx ullTotalPhys
};

// Adapter types as the Windows adapter list reports them.
inline constexpr uint32_t kAdapterTypeOther = 1;
inline constexpr uint32_t kAdapterTypeEthernet = 6;
inline constexpr uint32_t kAdapterTypePpp = 23;
inline constexpr uint32_t kAdapterTypeWireless = 71;

struct NetworkAdapter {
  std::string name;  // the name the registry's adapter keys use
  std::array<uint8_t, 6> mac{};
  uint32_t type = kAdapterTypeOther;
};

// A physical drive's identity (ATA IDENTIFY or the storage device descriptor).
struct DiskIdentity {
  std::string serial;
  std::string model;
  std::string revision;
};

// Bounds of a hidden program's run: what it writes beyond the cap is read and dropped, so a
// chatty program can neither block on a full pipe nor fill the memory.
inline constexpr size_t kMaxHiddenOutput = 1 << 20;

// One rule of the machine's firewall (the Windows Firewall policy).
struct FirewallRule {
  std::string id;  // value name; generated when empty on Add
  std::string name;
  std::string application;
  bool enabled = true;
  bool allow = true;
  bool inbound = true;           // the firewall's default direction
  std::string profiles = "All";  // all profiles unless narrowed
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

  // --- host facts ------------------------------------------------------------------------------
  // What the host answers for the whole machine (CPUID, memory, network adapters, disk identity),
  // each member pinned by machine.json where it names it; see linux/host_machine.h for the keys. A
  // failing query answers its Windows error and leaves the output as it was: callers treat the
  // fact as unknown.
  virtual WinError QueryCpu(CpuFacts* cpu) const = 0;
  virtual WinError QueryMemory(MemoryFacts* memory) const = 0;
  // Physical adapters with a 6-byte address, in the system's order; an empty list is an answer.
  virtual WinError QueryNetworkAdapters(std::vector<NetworkAdapter>* adapters) const = 0;
  // The identity of the first physical drive that answers; kErrorFileNotFound when none does.
  virtual WinError QueryDiskIdentity(DiskIdentity* identity) const = 0;
  // The display adapters as EnumDisplayDevices lists them (its DeviceString, output by output in
  // the system's order), so an adapter driving several outputs appears once per output; an empty
  // list is an answer. A machine that cannot tell answers kErrorNotSupported with the list empty.
  virtual WinError QueryDisplayAdapters(std::vector<std::string>* adapters) const {
    adapters->clear();
    return kErrorNotSupported;
  }

  // The primary screen's size and DPI; kErrorNotSupported (members 0) where nothing tells them.
  virtual WinError QueryScreen(ScreenFacts* screen) const {
    *screen = ScreenFacts{};
    return kErrorNotSupported;
  }
  // The display names of the antivirus products the security centre knows (WMI
  // ROOT\SecurityCenter2 AntiVirusProduct); an empty list is an answer. kErrorNotSupported, list
  // empty, where no security centre can be asked.
  virtual WinError QuerySecurityProducts(std::vector<std::string>* names) const {
    names->clear();
    return kErrorNotSupported;
  }
  // The base board's manufacturer as the firmware's SMBIOS tables name it; kErrorNotSupported
  // where the tables cannot be read.
  virtual WinError QueryBoardVendor(std::string* vendor) const {
    vendor->clear();
    return kErrorNotSupported;
  }

  // --- environment -----------------------------------------------------------------------------
  // GetEnvironmentVariableW of the process; nullopt when the variable is not set.
  virtual std::optional<std::string> EnvironmentVariable(std::string_view name) const = 0;
  // Whether the process's standard output is a terminal a person reads (a console on Windows),
  // rather than a file, a pipe or nothing at all.
  virtual bool StandardOutputIsTerminal() const = 0;

  // --- hidden programs -------------------------------------------------------------------------
  // Runs the program at `program` (a Windows-form path) with `parameters` (command-line text,
  // split with the Windows rules), without a window, its standard output and error captured into
  // *output (at most kMaxHiddenOutput bytes; the rest is read and dropped) and its input empty.
  // The child joins this machine. Waits at most `timeout`: a program still running then is killed
  // with everything it started, *output keeps what it wrote until then and the answer is
  // kErrorTimeout. Otherwise kErrorSuccess with *exit_code set (as StartProcess sets it), or the
  // error of the start (kErrorFileNotFound, kErrorBadExeFormat, …) with *output empty.
  virtual WinError RunHidden(std::string_view program, std::string_view parameters,
                             std::chrono::milliseconds timeout, std::string* output,
                             uint32_t* exit_code) = 0;

  // --- firewall --------------------------------------------------------------------------------
  // The machine's firewall rules (INetFwPolicy2). Names compare without regard to case.
  virtual std::optional<FirewallRule> FindFirewallRule(std::string_view name) const = 0;
  virtual WinError AddFirewallRule(const FirewallRule& rule) = 0;
  virtual WinError UpdateFirewallRule(const FirewallRule& rule) = 0;  // by id
  // Removes every rule of that name; a name that matches none is not an error.
  virtual WinError RemoveFirewallRule(std::string_view name) = 0;

  // --- resources -------------------------------------------------------------------------------
  // FindResourceW + LoadResource in the running executable: the resource's bytes, valid for the
  // life of the process; nullopt when the image has no such resource. Types compare without
  // regard to case.
  virtual std::optional<std::string_view> FindResource(std::string_view type,
                                                       uint32_t id) const = 0;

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
  // A bare module name (no directory, no drive: "libcurl.so.4", "libcurl-4.dll") is searched for
  // where the system keeps the libraries programs link against, as LoadLibraryW searches; a
  // name found nowhere fails with kErrorModNotFound. Loading a module that is already loaded
  // returns another reference to it.
  virtual std::unique_ptr<Library> LoadLibrary(std::string_view path, WinError* error,
                                               std::string* detail) = 0;

  // --- shared memory ---------------------------------------------------------------------------
  // The POSIX shared-memory object name for a channel of this machine: starts with "/", carries a
  // short hash of the root, so two machines on one host never share a name.
  virtual std::string SharedMemoryName(Namespace ns, std::string_view name) const = 0;
  // Opens (creating when needed) the segment of this machine named `name` in namespace `ns`,
  // `size` bytes long (every open of one name must give the same size). `init` runs when this open
  // starts the segment (see SharedMemoryInit). A segment that another user made, or that others
  // may read or write, is refused with kErrorAccessDenied. On failure returns nullptr, *error
  // holds the Windows code and *detail (when given) one line naming the segment and the fault.
  virtual std::unique_ptr<SharedMemory> OpenSharedMemory(Namespace ns, std::string_view name,
                                                         size_t size, const SharedMemoryInit& init,
                                                         WinError* error, std::string* detail) = 0;
};

}  // namespace platform
