#include "platform/crash_log.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "platform/current_machine.h"

// --- C++ throws ---------------------------------------------------------------------------------
//
// The C++ runtime has no first-chance hook, so the throw entry points themselves are interposed:
// the executable's definitions below come before the C++ library's in symbol lookup, for the
// product's own throws and for those inside the library (std::vector::at, std::stoi, …). Each
// tells the observer and then hands over to the next definition (the C++ library's, or a
// sanitizer's), so how the exception travels does not change.

namespace platform {
namespace {

std::atomic<ThrowObserver> g_observer{nullptr};
thread_local bool t_in_observer = false;

void Observe(const void* address) {
  ThrowObserver observer = g_observer.load(std::memory_order_acquire);
  if (observer == nullptr || t_in_observer) return;
  t_in_observer = true;
  observer(kCppExceptionCode, address);
  t_in_observer = false;
}

template <typename Fn>
Fn Next(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) std::abort();  // no C++ runtime behind us: nothing can be thrown
  return reinterpret_cast<Fn>(symbol);
}

}  // namespace

void SetThrowObserver(ThrowObserver observer) {
  g_observer.store(observer, std::memory_order_release);
}

}  // namespace platform

// A sanitizer runtime unpoisons the stack in its own throw hook, which the definitions below take
// the place of; they call its helper when it is there.
extern "C" void __asan_handle_no_return() __attribute__((weak));

extern "C" {

using CxaThrowFn = void (*)(void*, void*, void (*)(void*));
using CxaRethrowFn = void (*)();

[[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  static const CxaThrowFn next = platform::Next<CxaThrowFn>("__cxa_throw");
  platform::Observe(__builtin_return_address(0));
  if (__asan_handle_no_return != nullptr) __asan_handle_no_return();
  next(object, type, destroy);
  __builtin_unreachable();
}

[[noreturn]] void __cxa_rethrow() {
  static const CxaRethrowFn next = platform::Next<CxaRethrowFn>("__cxa_rethrow");
  platform::Observe(__builtin_return_address(0));
  if (__asan_handle_no_return != nullptr) __asan_handle_no_return();
  next();
  __builtin_unreachable();
}

}  // extern "C"

// --- fatal signals ------------------------------------------------------------------------------
//
// Everything the handler touches is prepared at install time: the descriptor, the line texts in
// fixed buffers and the local time offset (the time zone functions take locks). The handler only
// formats into a stack buffer and calls write(2), sigaction(2) and raise(3), all async-signal-safe.

namespace platform {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t kTextMax = 160;

std::atomic<int> g_fd{-1};
char g_function[kTextMax];
char g_head[kTextMax];
char g_middle[kTextMax];
long g_gmtoff = 0;
struct sigaction g_previous[std::size(kSignals)];
alignas(16) char g_alt_stack[64 * 1024];

void CopyText(char* to, const std::string& from) {
  size_t n = std::min(from.size(), kTextMax - 1);
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

// A bounded append into the handler's stack buffer.
struct Line {
  char data[640];
  size_t size = 0;
  void Add(const char* text, size_t n) {
    if (n > sizeof data - size) n = sizeof data - size;
    std::memcpy(data + size, text, n);
    size += n;
  }
  void Add(const char* text) { Add(text, std::strlen(text)); }
  void Add(char c) { Add(&c, 1); }
  void Number(uint64_t value, unsigned base, int width, char pad) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0);
    for (int i = n; i < width; ++i) Add(pad);
    while (n > 0) Add(digits[--n]);
  }
};

// "Sat Dec 12 23:42:51 2026", as the logger's asctime form, from seconds of local time.
void AddTime(Line* line, int64_t local) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t days = local / 86400;
  int64_t seconds = local % 86400;
  if (seconds < 0) {
    seconds += 86400;
    days -= 1;
  }
  // Civil date from a day count (the proleptic Gregorian calendar).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const int64_t weekday = ((days % 7) + 11) % 7;  // 1970-01-01 was a Thursday

  line->Add(kDays[weekday]);
  line->Add(' ');
  line->Add(kMonths[month - 1]);
  line->Add(' ');
  line->Number(static_cast<uint64_t>(day), 10, 2, ' ');
  line->Add(' ');
  line->Number(static_cast<uint64_t>(seconds / 3600), 10, 2, '0');
  line->Add(':');
  line->Number(static_cast<uint64_t>(seconds / 60 % 60), 10, 2, '0');
  line->Add(':');
  line->Number(static_cast<uint64_t>(seconds % 60), 10, 2, '0');
  line->Add(' ');
  line->Number(static_cast<uint64_t>(year), 10, 0, ' ');
}

const void* FaultAddress(void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  if (uc == nullptr) return nullptr;
#if defined(__x86_64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<const void*>(uc->uc_mcontext.pc);
#else
  return nullptr;
#endif
}

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const int fd = g_fd.load(std::memory_order_acquire);
  if (fd >= 0) {
    Line line;
    line.Add('[');
    AddTime(&line, static_cast<int64_t>(time(nullptr)) + g_gmtoff);
    line.Add("] ");
    line.Add(g_function);
    line.Add(": ");
    line.Add(g_head);
    line.Number(WindowsCodeForSignal(signal, info != nullptr ? info->si_code : 0), 10, 0, ' ');
    line.Add(g_middle);
    line.Add("0x");
    line.Number(reinterpret_cast<uintptr_t>(FaultAddress(context)), 16, 0, ' ');
    line.Add('\n');
    // One write: the append mode places it after whatever the logger wrote, whole.
    ssize_t ignored = write(fd, line.data, line.size);
    (void)ignored;
  }

  // Hand the signal on as if we had not been here: the handler that was there before, or the
  // default action (an ignored fatal signal would fault again forever).
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    if (kSignals[i] != signal) continue;
    struct sigaction previous = g_previous[i];
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN) {
      previous.sa_handler = SIG_DFL;
    }
    sigaction(signal, &previous, nullptr);
  }
  // A fault re-runs its instruction on return and meets the restored action; a signal that was
  // sent (kill, raise, abort) does not recur by itself, so it is raised again. It is blocked
  // until this handler returns.
  if (info == nullptr || info->si_code <= 0) raise(signal);
  errno = saved_errno;
}

}  // namespace

uint32_t WindowsCodeForSignal(int signal, int code) {
  switch (signal) {
    case SIGSEGV:
      return 0xC0000005;  // EXCEPTION_ACCESS_VIOLATION
    case SIGBUS:
      return 0xC0000006;  // EXCEPTION_IN_PAGE_ERROR: a mapped file shrank under us
    case SIGILL:
      return 0xC000001D;  // EXCEPTION_ILLEGAL_INSTRUCTION
    case SIGABRT:
      return 0x40000015;  // STATUS_FATAL_APP_EXIT, what abort() ends with on Windows
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV:
          return 0xC0000094;  // EXCEPTION_INT_DIVIDE_BY_ZERO
        case FPE_INTOVF:
          return 0xC0000095;  // EXCEPTION_INT_OVERFLOW
        case FPE_FLTDIV:
          return 0xC000008E;  // EXCEPTION_FLT_DIVIDE_BY_ZERO
        case FPE_FLTOVF:
          return 0xC0000091;  // EXCEPTION_FLT_OVERFLOW
        case FPE_FLTUND:
          return 0xC0000093;  // EXCEPTION_FLT_UNDERFLOW
        case FPE_FLTRES:
          return 0xC000008F;  // EXCEPTION_FLT_INEXACT_RESULT
        default:
          return 0xC0000090;  // EXCEPTION_FLT_INVALID_OPERATION
      }
  }
  return 0;
}

bool InstallFatalSignalLog(std::string_view log_path, const FatalSignalLine& line) {
  std::optional<std::string> host = Current().ToHostPath(log_path);
  if (!host) return false;
  const int fd = open(host->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;

  CopyText(g_function, line.function);
  CopyText(g_head, line.head);
  CopyText(g_middle, line.middle);
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  g_gmtoff = local.tm_gmtoff;
  const int old = g_fd.exchange(fd, std::memory_order_acq_rel);
  if (old >= 0) {
    close(old);
    return true;  // the handlers are in place already
  }

  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  sigaltstack(&alt, nullptr);

  struct sigaction action {};
  action.sa_sigaction = &OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    sigaction(kSignals[i], &action, &g_previous[i]);
  }
  return true;
}

}  // namespace platform
