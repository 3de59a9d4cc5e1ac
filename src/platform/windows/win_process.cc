// Programs, the process list, libraries, resources and the process's environment on Windows.

#include "platform/windows/win_util.h"  // first: windows.h before any system header

#include <shellapi.h>
#include <tlhelp32.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/resources.h"
#include "platform/windows/win_machine.h"

namespace platform {
namespace {

class WinLibrary : public Library {
 public:
  explicit WinLibrary(HMODULE module) : module_(module) {}
  ~WinLibrary() override { FreeLibrary(module_); }
  void* Symbol(std::string_view name) const override {
    return reinterpret_cast<void*>(GetProcAddress(module_, std::string(name).c_str()));
  }

 private:
  HMODULE module_;
};

std::string SystemMessage(WinError error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = length != 0 ? std::wstring(text, length) : L"";
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ')) {
    message.pop_back();
  }
  return win::Narrow(message);
}

// The wait of a started program, with its bound: a program still running then is ended, and so
// is one whose caller gives up (`cancelled`, asked between short waits).
WinError WaitForExit(HANDLE process, uint32_t wait_ms, const std::function<bool()>& cancelled,
                     uint32_t* exit_code) {
  constexpr DWORD kCancelPollMs = 20;
  const ULONGLONG started = GetTickCount64();
  for (;;) {
    DWORD slice = INFINITE;
    if (wait_ms != kWaitForever) {
      const ULONGLONG spent = GetTickCount64() - started;
      slice = spent >= wait_ms ? 0 : static_cast<DWORD>(wait_ms - spent);
    }
    if (cancelled && slice > kCancelPollMs) slice = kCancelPollMs;
    const DWORD waited = WaitForSingleObject(process, slice);
    if (waited == WAIT_OBJECT_0) break;
    if (waited != WAIT_TIMEOUT) return win::LastError();
    const bool timed_out = wait_ms != kWaitForever && GetTickCount64() - started >= wait_ms;
    if (timed_out || (cancelled && cancelled())) {
      TerminateProcess(process, 1);
      WaitForSingleObject(process, 5000);
      return timed_out ? kErrorTimeout : kErrorCancelled;
    }
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return win::LastError();
  if (exit_code != nullptr) *exit_code = code;
  return kErrorSuccess;
}

// Whether two open handles are the same file (volume and file index).
bool SameFile(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first = {};
  BY_HANDLE_FILE_INFORMATION second = {};
  return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

}  // namespace

std::optional<std::string> WinMachine::EnvironmentVariable(std::string_view name) const {
  const std::wstring wname = win::Wide(name);
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
  value.resize(size);
  return win::Narrow(value);
}

bool WinMachine::StandardOutputIsTerminal() const {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

WinError WinMachine::StartProcess(const StartOptions& options, uint32_t* exit_code) {
  if (exit_code != nullptr) *exit_code = 0;
  const std::wstring file = win::Wide(options.file);
  // The checked bytes: the path must name the file the caller holds, and it is held here without
  // sharing write or delete until the program is started, so nothing can be written or renamed
  // over it between this comparison and the start.
  win::Handle pinned;
  if (options.image != nullptr) {
    const HANDLE held = win::FileHandle(*options.image);
    if (held == nullptr) return kErrorInvalidHandle;
    pinned.Reset(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!pinned.valid()) {
      const WinError error = win::LastError();
      return error == ERROR_SHARING_VIOLATION ? kErrorAccessDenied : error;
    }
    if (!SameFile(held, pinned.get())) return kErrorAccessDenied;
  }
  const std::wstring parameters = win::Wide(options.parameters);
  const std::wstring directory = win::Wide(options.directory);
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  info.lpDirectory = directory.empty() ? nullptr : directory.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return win::LastError();
  win::Handle process(info.hProcess);  // null when a running program took the document over
  pinned.Reset();
  if (!options.wait) return kErrorSuccess;
  if (!process.valid()) {
    if (exit_code != nullptr) *exit_code = 0;
    return kErrorSuccess;
  }
  return WaitForExit(process.get(), options.wait_ms, options.cancelled, exit_code);
}

WinError WinMachine::RunHidden(std::string_view program, std::string_view parameters,
                               std::chrono::milliseconds timeout, std::string* output,
                               uint32_t* exit_code) {
  output->clear();
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  if (!CreatePipe(&read_raw, &write_raw, &inherit, 64 * 1024)) return win::LastError();
  win::Handle read_end(read_raw);
  win::Handle write_end(write_raw);
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  win::Handle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, 0, nullptr));

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  startup.hStdInput = null_input.get();
  startup.hStdOutput = write_end.get();
  startup.hStdError = write_end.get();
  std::wstring command = L"\"" + win::Wide(program) + L"\"";
  if (!parameters.empty()) command += L" " + win::Wide(parameters);
  const std::wstring application = win::Wide(program);

  // The job ends whatever the program started when the wait runs out.
  win::Handle job(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));

  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(application.c_str(), command.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | CREATE_SUSPENDED, nullptr, nullptr, &startup,
                      &process)) {
    return win::LastError();
  }
  win::Handle process_handle(process.hProcess);
  win::Handle thread_handle(process.hThread);
  AssignProcessToJobObject(job.get(), process_handle.get());
  ResumeThread(thread_handle.get());
  write_end.Reset();  // only the child holds the writing end now

  // Read without blocking, so neither a quiet child nor a grandchild that keeps the pipe open can
  // hold this call past its deadline.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[16 * 1024];
  bool exited = false;
  for (;;) {
    DWORD available = 0;
    const bool open = PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &available, nullptr);
    if (open && available > 0) {
      DWORD got = 0;
      const DWORD want = available < sizeof(buffer) ? available : sizeof(buffer);
      if (::ReadFile(read_end.get(), buffer, want, &got, nullptr) && got > 0) {
        const size_t room = kMaxHiddenOutput - output->size();
        output->append(buffer, got < room ? got : room);
      }
      continue;
    }
    if (!open || exited) break;  // the writers are gone, or the program ended and all is read
    if (WaitForSingleObject(process_handle.get(), 10) == WAIT_OBJECT_0) {
      exited = true;
      continue;  // read what is left once more
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      TerminateJobObject(job.get(), 1);
      WaitForSingleObject(process_handle.get(), 5000);
      return kErrorTimeout;
    }
  }
  if (WaitForSingleObject(process_handle.get(), 0) != WAIT_OBJECT_0) {
    // The pipe closed early (the program closed its output) but the program still runs.
    return WaitForExit(process_handle.get(),
                       static_cast<uint32_t>(std::max<int64_t>(
                           0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count())),
                       nullptr, exit_code);
  }
  DWORD code = 0;
  GetExitCodeProcess(process_handle.get(), &code);
  *exit_code = code;
  return kErrorSuccess;
}

std::vector<ProcessInfo> WinMachine::Processes() const {
  std::vector<ProcessInfo> list;
  win::Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return list;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    list.push_back({entry.th32ProcessID, win::Narrow(entry.szExeFile)});
  }
  return list;
}

uint32_t WinMachine::CurrentProcessId() const { return GetCurrentProcessId(); }

bool WinMachine::IsElevated() const {
  if (facts_.elevated) return *facts_.elevated;
  HANDLE token_raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_raw)) return false;
  win::Handle token(token_raw);
  TOKEN_ELEVATION elevation = {};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &size)) {
    return false;
  }
  return elevation.TokenIsElevated != 0;
}

std::string WinMachine::ModulePath() const {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::string();
    if (length < path.size()) {
      path.resize(length);
      return win::Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

std::pair<std::string, std::string> WinMachine::UserLocale() const {
  wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
  if (GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) == 0) return {};
  const std::string text = win::Narrow(name);  // "zh-CN", "sr-Latn-RS"
  const size_t first = text.find('-');
  if (first == std::string::npos) return {text, ""};
  const size_t last = text.rfind('-');
  return {text.substr(0, first), text.substr(last + 1)};
}

std::unique_ptr<Library> WinMachine::LoadLibrary(std::string_view path, WinError* error,
                                                 std::string* detail) {
  // A library the product released itself (the 7-Zip engine, the window kit) is named by its full
  // path and takes its dependencies from its own folder or the system folder; one named without a
  // folder comes from the system folder only. Neither is ever looked for beside the executable or
  // in the current directory, where anyone's file may lie (an installer runs from Downloads).
  const std::wstring wide = win::Wide(path);
  const DWORD search = wide.find_first_of(L"\\/") != std::wstring::npos
                           ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32
                           : LOAD_LIBRARY_SEARCH_SYSTEM32;
  HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, search);
  if (module == nullptr) {
    *error = win::LastError();
    if (detail != nullptr) *detail = SystemMessage(*error);
    return nullptr;
  }
  *error = kErrorSuccess;
  return std::make_unique<WinLibrary>(module);
}

std::optional<std::string_view> WinMachine::FindResource(std::string_view type,
                                                         uint32_t id) const {
  return platform::FindResource(type, id);
}

std::optional<std::string_view> FindResource(std::string_view type, uint32_t id) {
  const std::wstring wtype = win::Wide(type);
  HRSRC found = ::FindResourceW(nullptr, MAKEINTRESOURCEW(id), wtype.c_str());
  if (found == nullptr) return std::nullopt;
  HGLOBAL loaded = LoadResource(nullptr, found);
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr) return std::nullopt;
  return std::string_view(static_cast<const char*>(data), SizeofResource(nullptr, found));
}

}  // namespace platform
