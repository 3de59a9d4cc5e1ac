/*
 * Writes the SDK log file on one background thread. Log stamps a record and queues it under the
 * mutex; WriterLoop wakes at least once a second, swaps the whole queue out, formats and writes it
 * outside the lock, then adds the batch to written_ so that Flush can wait for everything queued
 * before its call. Configure must run before anything is logged, since records are dropped while
 * disabled, and starts the writer only once. Stop, run at exit, sets stopping_, lets the writer
 * drain its last batch and write an end line, then joins it; past rotate_bytes_ the file is moved
 * to a .bak copy and started afresh.
 */
#include "report/lumora_logger.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>

#include "platform/current_machine.h"

namespace Lumora {
namespace {

const char* LevelName(Level level) {
  switch (level) {
    case kWarn:
      return "Warn";
    case kError:
      return "Error";
    default:
      return "Info";
  }
}

const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Logger& Logger::Instance() {
  // Never destroyed: detached reporting threads may still call in while the process exits; the
  // exit handler only stops the writer.
  static Logger* logger = [] {
    auto* created = new Logger();
    // The handler is registered once, on first use; at exit Stop drains the queue and joins the
    // writer.
    std::atexit([] { Logger::Instance().Stop(); });
    return created;
  }();
  return *logger;
}

Logger::~Logger() { Stop(); }

std::string Logger::FormatLine(Level level, const char* file, const char* function, int line,
                               uint64_t thread_id, int64_t unix_ms, const std::string& message) {
  // The millisecond field is unix_ms % 1000, so 5123 gives second 5 and ":123".
  std::time_t seconds = static_cast<std::time_t>(unix_ms / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}:{:03d} [tid={}][{}][{}:{}@:{}] {}",
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, static_cast<int>(unix_ms % 1000),
                     static_cast<int>(thread_id), LevelName(level), BaseName(file), function, line,
                     message);
}

void Logger::Configure(bool enabled, std::string path, uint64_t rotate_bytes) {
  // When disabled, the writer is never started and enabled_ stays false, so Log drops everything;
  // a second call, or one after Stop, changes nothing.
  if (!enabled || writer_.joinable() || stopping_) return;
  if (path.empty()) {
    std::string module = platform::Current().ModulePath();
    // Only a backslash counts as a separator, so a module path without one gives a bare file name.
    size_t slash = module.find_last_of('\\');
    path = (slash == std::string::npos ? std::string() : module.substr(0, slash + 1)) +
           "lumora_report.log";
  }
  path_ = std::move(path);
  rotate_bytes_ = rotate_bytes;
  // path_ and rotate_bytes_ are set before the thread starts, because it reads them without the
  // lock.
  writer_ = std::thread([this] { WriterLoop(); });
  enabled_.store(true, std::memory_order_release);
}

void Logger::Log(Level level, const std::source_location& where, std::string message) {
  // Cheap early exit; stopping_ is checked again under the lock so no record is queued after the
  // writer's last swap.
  if (!enabled() || stopping_.load(std::memory_order_acquire)) return;
  Record record{level,
                where.file_name(),
                where.function_name(),
                static_cast<int>(where.line()),
                std::hash<std::thread::id>()(std::this_thread::get_id()) & 0x7FFFFFFF,
                NowMs(),
                std::move(message)};
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(record));
    ++queued_;
  }
  cv_.notify_one();
}

void Logger::Flush() {
  std::unique_lock lock(mutex_);
  // Takes a snapshot of the count queued so far, so later records do not extend the wait; it
  // returns at once when the writer never started or has been joined.
  const uint64_t target = queued_;
  flushed_cv_.wait(lock, [&] { return written_ >= target || !writer_.joinable(); });
}

void Logger::Stop() {
  {
    std::lock_guard lock(mutex_);
    // Exchanging under the lock lets only the first caller join; later calls, including the
    // destructor's, return at once.
    if (stopping_.exchange(true)) return;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  enabled_.store(false, std::memory_order_release);
  flushed_cv_.notify_all();
}

bool Logger::OpenFile(bool truncate) {
  platform::Machine& machine = platform::Current();
  platform::WinError error = platform::kErrorSuccess;
  file_ = machine.OpenFile(
      path_, truncate ? platform::OpenMode::kCreateAlways : platform::OpenMode::kOpenAlways,
      &error);
  offset_ = 0;
  if (file_ && !truncate) file_->Size(&offset_);
  return file_ != nullptr;
}

void Logger::WriteLine(const std::string& line) {
  if (!file_) return;
  std::string text = line + "\n";
  // Each write goes to the file at once (the machine's files have no user-space buffer), so a
  // line is on disk as soon as it is written: the flush after every line.
  if (file_->WriteAt(offset_, text.data(), text.size()) == platform::kErrorSuccess)
    offset_ += text.size();
}

void Logger::WriterLoop() {
  OpenFile(false);
  for (;;) {
    std::deque<Record> batch;
    bool stop = false;
    {
      std::unique_lock lock(mutex_);
      // Wakes on a record, on stop, or after one second.
      cv_.wait_for(lock, std::chrono::seconds(1), [this] { return !queue_.empty() || stopping_; });
      batch.swap(queue_);
      stop = stopping_;
    }
    // Formatting and writing happen outside the lock, so Log never waits on the disk.
    for (const Record& r : batch)
      WriteLine(FormatLine(r.level, r.file, r.function, r.line, r.thread_id, r.unix_ms, r.message));
    {
      std::lock_guard lock(mutex_);
      written_ += batch.size();
    }
    flushed_cv_.notify_all();
    // Size is checked only after a whole batch, so the file can pass the limit by up to one batch.
    if (file_ && offset_ > rotate_bytes_) {
      platform::Machine& machine = platform::Current();
      file_.reset();
      const std::string backup = path_ + ".bak";
      // Any older backup is removed before the rename, then the live file reopens truncated.
      machine.RemoveFile(backup);
      machine.Rename(path_, backup, /*replace=*/true);
      OpenFile(true);
    }
    if (stop) break;
  }
  std::string end = FormatLine(kInfo, "", "", 0, 0, NowMs(), "");
  // The closing line is the time stamp alone followed by " End...".
  WriteLine(end.substr(0, 23) + " End...");
  file_.reset();
}

}  // namespace Lumora
