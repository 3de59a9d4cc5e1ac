#include "platform/windows/win_util.h"  // first: windows.h before any system header

#include <shellapi.h>

#include <cstdio>

#include "platform/arguments.h"

namespace platform {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(win::Narrow(wide[i]));
  LocalFree(wide);
  return arguments;
}

namespace {

// A standard handle the parent gave this process (a file, a pipe, a console).
bool Inherited(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// Points a standard stream, both its handle and the C runtime's FILE, at the console.
void ToConsole(DWORD which, FILE* stream) {
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  SetStdHandle(which, console);
  // The C runtime of a GUI program does not follow SetStdHandle; its FILE is opened again.
  std::freopen("CONOUT$", "w", stream);
}

}  // namespace

void AttachParentConsole() {
  const bool output = Inherited(STD_OUTPUT_HANDLE), error = Inherited(STD_ERROR_HANDLE);
  if (output && error) return;  // redirected (or a console program): nothing to do
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;  // started by Explorer: no console
  if (!output) ToConsole(STD_OUTPUT_HANDLE, stdout);
  if (!error) ToConsole(STD_ERROR_HANDLE, stderr);
}

void RestrictLibrarySearch() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // The libraries the image imports on first use (src/boot/CMakeLists.txt) are taken from System32
  // now and kept: system libraries import some of them on first use too, and Wine resolves such
  // an import through the program's folder whatever the default directories say. A library
  // already loaded is found by its name, wherever the lookup would search.
  for (const wchar_t* name : {L"winhttp.dll", L"crypt32.dll", L"bcrypt.dll", L"iphlpapi.dll"}) {
    HMODULE module = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module != nullptr) {
      HMODULE pinned = nullptr;
      GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, name, &pinned);
    }
  }
}

}  // namespace platform
