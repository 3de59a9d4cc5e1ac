// The crash log on Windows: one vectored exception handler, added after any handler registered
// before it (first-handler flag 0), sees every exception of the process at first chance, tells
// the log and lets the search go on (EXCEPTION_CONTINUE_SEARCH), so the exception is handled as if
// it were not there.
//
// Faults (codes of error severity, 0xC…) are written to the log file directly, in one append, so
// their line survives a process that is about to die with lines still queued in the logger; every
// other exception (a C++ throw, a debug print) goes to the throw observer like a throw on Linux.


#include "platform/windows/win_util.h"  // first: windows.h before any system header

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/crash_log.h"
#include "platform/current_machine.h"

namespace platform {
namespace {

std::atomic<ThrowObserver> g_observer{nullptr};
thread_local bool t_in_handler = false;

std::mutex g_install_mutex;  // guards the three below while they change (start-up only)
HANDLE g_log = INVALID_HANDLE_VALUE;
FatalSignalLine* g_line = nullptr;
void* g_handler = nullptr;

LONG CALLBACK OnException(EXCEPTION_POINTERS* pointers) {
  if (t_in_handler || pointers == nullptr || pointers->ExceptionRecord == nullptr) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  t_in_handler = true;
  const uint32_t code = pointers->ExceptionRecord->ExceptionCode;
  const void* address = pointers->ExceptionRecord->ExceptionAddress;
  if ((code & 0xC0000000u) == 0xC0000000u && g_log != INVALID_HANDLE_VALUE && g_line != nullptr) {
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm local = {};
    if (localtime_s(&local, &now) == 0) std::strftime(stamp, sizeof(stamp), "%c", &local);
    char text[512];
    const int length = std::snprintf(text, sizeof(text), "[%s] %s: %s%u%s0x%llx\n", stamp,
                                     g_line->function.c_str(), g_line->head.c_str(), code,
                                     g_line->middle.c_str(),
                                     static_cast<unsigned long long>(
                                         reinterpret_cast<uintptr_t>(address)));
    if (length > 0) {
      DWORD wrote = 0;
      ::WriteFile(g_log, text, static_cast<DWORD>(std::min<int>(length, sizeof(text) - 1)),
                  &wrote, nullptr);
    }
  } else if (ThrowObserver observer = g_observer.load(std::memory_order_acquire)) {
    observer(code, address);
  }
  t_in_handler = false;
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void SetThrowObserver(ThrowObserver observer) {
  g_observer.store(observer, std::memory_order_release);
  std::lock_guard lock(g_install_mutex);
  if (observer != nullptr && g_handler == nullptr) {
    g_handler = AddVectoredExceptionHandler(0, &OnException);
  }
}

bool InstallFatalSignalLog(std::string_view log_path, const FatalSignalLine& line) {
  HANDLE log = CreateFileW(win::Wide(log_path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return false;
  std::lock_guard lock(g_install_mutex);
  // The old file and texts stay valid for a handler that runs on another thread right now.
  g_line = new FatalSignalLine(line);
  g_log = log;
  if (g_handler == nullptr) g_handler = AddVectoredExceptionHandler(0, &OnException);
  return true;
}

uint32_t WindowsCodeForSignal(int signal, int code) {
  switch (signal) {
    case SIGSEGV:
      return 0xC0000005;  // EXCEPTION_ACCESS_VIOLATION
    case SIGILL:
      return 0xC000001D;  // EXCEPTION_ILLEGAL_INSTRUCTION
    case SIGABRT:
      return 0x40000015;  // STATUS_FATAL_APP_EXIT
    case SIGFPE:
      return 0xC0000094;  // EXCEPTION_INT_DIVIDE_BY_ZERO: the CRT does not tell the kinds apart
    default:
      return 0;
  }
}

}  // namespace platform
