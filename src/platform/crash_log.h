#pragma once

// The crash log's hooks into the process: this platform's counterpart of a process-wide
// first-chance exception handler. Two kinds of events reach the product's log:
//
//  - every C++ exception, when it is thrown and before any handler catches it (the product's own
//    throws, the JSON library's, the standard library's): the throw observer runs on the throwing
//    thread, with the exception code a Windows build sees for a C++ exception (0xE06D7363) and
//    the address of the throw;
//  - a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT): the signal handler appends one
//    line to the log file itself, with the Windows exception code of the fault (0xC0000005 for an
//    access violation, …), then lets the signal take its course: a handler that was installed
//    before runs, otherwise the default action ends the process.
//
// The signal line is written with one write(2) on a descriptor opened in append mode at install
// time, so it never tears a line the logger appends at the same moment; lines the logger still
// holds in its queue when the process dies are lost with the process.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// The code of a C++ exception on Windows ("msc" in ASCII after 0xE0).
inline constexpr uint32_t kCppExceptionCode = 0xE06D7363;

// Called for every C++ throw (and rethrow) in the process once set; nullptr stops the calls. The
// observer runs on the throwing thread before unwinding starts; a throw inside the observer is not
// reported again. Any thread may set it.
using ThrowObserver = void (*)(uint32_t code, const void* address);
void SetThrowObserver(ThrowObserver observer);

// How a fatal-signal line reads. The line is
//   "[<asctime local time>] <function>: <head><code><middle>0x<address hex>\n"
// matching the logger's lines.
struct FatalSignalLine {
  std::string function;  // e.g. "ExceptionHandler"
  std::string head;      // text before the decimal code
  std::string middle;    // text between the code and the address
};

// Opens `log_path` (Windows-form, on the current machine) for appending and installs the handler
// for the five fatal signals, with an alternate stack for the calling thread so that a stack
// overflow on it is still logged. Calling it again replaces the file and the line texts. False
// when the file cannot be opened (no handler is installed then). Call from one thread, before
// other threads may crash (start-up).
bool InstallFatalSignalLog(std::string_view log_path, const FatalSignalLine& line);

// The Windows exception code for a fatal signal and its si_code (SIGFPE's kinds differ); 0 for a
// signal that is none of the five. Exposed for tests.
uint32_t WindowsCodeForSignal(int signal, int code);

}  // namespace platform
