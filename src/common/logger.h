#pragma once

// The installer's log: one plain-text file per product in the user's temporary directory
// ("%TEMP%\Veltrix\Pelorin\<name>.log"), appended to across runs. Every subsystem logs through
// LOG(format, args...): the call formats the message at once and queues the line; one writer
// thread appends queued lines to the file in the order of the calls. Lines carry the local time
// and the calling function's name, nothing else:
//
//   [Sat Dec 12 23:42:51 2026] GlobalConfig::Init: install version: 1.0.0.0
//
// Calls made before Start() or after Stop() are dropped, so modules may log unconditionally.
// Any thread may call LOG; Start and Stop belong to the start-up thread.

#include <fmt/core.h>

#include <atomic>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

class Logger {
 public:
  // The process-wide logger.
  static Logger& Instance();

  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Prepares "%TEMP%\Veltrix\Pelorin" on the current machine (a file standing in its place is
  // removed), opens "<name>.log" there for appending, starts the writer and queues the start
  // banner. A file that cannot be opened leaves the logger running but discarding lines. Does
  // nothing when already running.
  void Start(std::string_view name);
  // Queues the end banner, lets the writer drain everything queued before it, joins the writer
  // and closes the file. Lines logged by other threads after Stop begins are dropped.
  void Stop();

  bool running() const { return running_.load(std::memory_order_acquire); }
  // Windows-form path of the log file; empty before the first Start.
  std::string path() const;

  template <typename... Args>
  void Log(const std::source_location& location, fmt::format_string<Args...> format,
           Args&&... args) {
    if (!running()) return;  // cheap early exit: no formatting when nobody listens
    Write(location.function_name(), fmt::vformat(format, fmt::make_format_args(args...)));
  }

  // The short form of a compiler's function signature that lines carry: the qualified name
  // without return type, parameters or template arguments of the signature
  // ("static int ns::A::f(int) const" → "ns::A::f"). Exposed for tests.
  static std::string_view ShortFunctionName(std::string_view signature);

 private:
  struct State;
  void Write(std::string_view signature, std::string message);

  std::atomic<bool> running_{false};
  std::unique_ptr<State> state_;
};

// LOG("set channel id: {}", id); the format is checked at compile time, so a format built at run
// time goes through fmt::runtime(text).
#define LOG(...) ::Logger::Instance().Log(std::source_location::current(), __VA_ARGS__)
