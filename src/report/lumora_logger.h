#pragma once

// The analytics SDK's own log, separate from the installer's: "lumora_report.log" beside the
// running executable, written only in debug mode. Log calls queue a record and return; one writer
// thread appends the records line by line, flushing each, and after every batch rotates the file
// to "lumora_report.log.bak" once it passes 8 MiB (one .bak at most). The writer stops when the
// process exits (or on Stop), writing the batch in hand and a closing " End..." line; calls after
// that are refused.
//
//   LUMORA_LOG(Lumora::kError, "db init error:{}, path: {}", what, path);
//
// Any thread may log. Configure belongs to the SDK's start.

#include <fmt/core.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>

namespace platform {
class File;
}

namespace Lumora {

enum Level : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

class Logger {
 public:
  // The process-wide writer (created on first use, stopped at process exit).
  static Logger& Instance();

  // `enabled` false switches logging off for good (every call returns at once); true starts the
  // writer on the file `path` (Windows form; default "<executable directory>\lumora_report.log")
  // and sets the rotation size. Call once, before logging.
  void Configure(bool enabled, std::string path = {}, uint64_t rotate_bytes = 8388608);
  bool enabled() const { return enabled_.load(std::memory_order_acquire); }

  void Log(Level level, const std::source_location& where, std::string message);
  // Writes what is queued and the closing line, ends the writer. Later calls are refused.
  void Stop();
  // Waits until every record queued so far is written (tests).
  void Flush();

  // One line as the writer formats it (without the newline); exposed for tests.
  static std::string FormatLine(Level level, const char* file, const char* function, int line,
                                uint64_t thread_id, int64_t unix_ms, const std::string& message);

  Logger() = default;
  ~Logger();

 private:
  struct Record {
    Level level;
    const char* file;
    const char* function;
    int line;
    uint64_t thread_id;
    int64_t unix_ms;
    std::string message;
  };
  void WriterLoop();
  bool OpenFile(bool truncate);
  void WriteLine(const std::string& line);

  std::atomic<bool> enabled_{false};
  std::atomic<bool> stopping_{false};
  std::string path_;
  uint64_t rotate_bytes_ = 8388608;
  std::mutex mutex_;  // guards queue_, written_all_ and pending_
  std::condition_variable cv_;
  std::condition_variable flushed_cv_;
  std::deque<Record> queue_;
  uint64_t queued_ = 0;   // records ever queued
  uint64_t written_ = 0;  // records ever written
  std::thread writer_;
  // Writer thread only:
  std::unique_ptr<platform::File> file_;
  uint64_t offset_ = 0;
};

}  // namespace Lumora

#define LUMORA_LOG(level, ...)                                                 \
  do {                                                                         \
    if (::Lumora::Logger::Instance().enabled())                                \
      ::Lumora::Logger::Instance().Log(level, std::source_location::current(), \
                                       fmt::format(__VA_ARGS__));              \
  } while (0)
