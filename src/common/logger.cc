#include "common/logger.h"

#include <fmt/format.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "common/file_tree.h"
#include "platform/current_machine.h"

struct Logger::State {
  std::mutex mutex;  // guards queue, and running_ transitions against Write
  std::condition_variable wake;
  std::deque<std::string> queue;
  std::thread writer;
  std::unique_ptr<platform::File> file;  // null when the file could not be opened
  std::string path;                      // guarded by mutex
};

namespace {

// "[Sat Dec 12 23:42:51 2026] ": the fixed 24-character asctime form in local time. The day is
// padded by hand: not every C library's strftime knows %e.
std::string LinePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char head[16];
  char tail[16];
  const size_t head_size = std::strftime(head, sizeof head, "%a %b ", &local);
  const size_t tail_size = std::strftime(tail, sizeof tail, "%H:%M:%S %Y", &local);
  return fmt::format("[{}{:2} {}] ", std::string_view(head, head_size), local.tm_mday,
                     std::string_view(tail, tail_size));
}

constexpr std::string_view kRule =
    "=================================================================";

}  // namespace

Logger& Logger::Instance() {
  static Logger logger;
  return logger;
}

Logger::Logger() : state_(std::make_unique<State>()) {}

Logger::~Logger() { Stop(); }

std::string Logger::path() const {
  std::lock_guard lock(state_->mutex);
  return state_->path;
}

void Logger::Start(std::string_view name) {
  if (running()) return;
  platform::Machine& machine = platform::Current();

  // Failures here are not reported: without a directory the file does not open and the lines
  // are discarded, which is all a log can do.
  std::string temp = machine.KnownFolderPath(platform::KnownFolder::kTemp).value_or("");
  std::string dir = JoinPath(JoinPath(temp, "Veltrix"), "Pelorin");
  uint32_t attributes = machine.GetAttributes(dir);
  if (attributes != platform::kInvalidFileAttributes &&
      !(attributes & platform::kFileAttributeDirectory)) {
    RemoveTree(machine, dir);
    attributes = platform::kInvalidFileAttributes;
  }
  if (attributes == platform::kInvalidFileAttributes) machine.CreateDirectories(dir);

  std::string path = JoinPath(dir, std::string(name) + ".log");
  platform::WinError error = platform::kErrorSuccess;
  std::unique_ptr<platform::File> file =
      machine.OpenFile(path, platform::OpenMode::kAppend, &error);

  {
    std::lock_guard lock(state_->mutex);
    state_->file = std::move(file);
    state_->path = path;
    state_->queue.clear();
    state_->queue.push_back(fmt::format("\n\n{}\n{} log start", kRule, LinePrefix()));
    running_.store(true, std::memory_order_release);
  }

  state_->writer = std::thread([state = state_.get(), this] {
    std::unique_lock lock(state->mutex);
    for (;;) {
      state->wake.wait(lock, [&] { return !state->queue.empty() || !running(); });
      if (state->queue.empty()) break;  // stopped and drained
      // Write outside the lock so that callers never wait on the disk; the batch keeps the
      // order of the calls.
      std::deque<std::string> batch;
      batch.swap(state->queue);
      platform::File* file = state->file.get();
      lock.unlock();
      if (file) {
        std::string data;
        for (const auto& entry : batch) {
          data += entry;
          data += '\n';
        }
        // One appending write per batch: another installer may share the file, and the append
        // mode keeps its lines and ours whole.
        file->WriteAt(0, data.data(), data.size());
      }
      lock.lock();
    }
  });
}

void Logger::Stop() {
  {
    std::lock_guard lock(state_->mutex);
    if (!running()) return;
    state_->queue.push_back(fmt::format("{} log end\n{}", LinePrefix(), kRule));
    running_.store(false, std::memory_order_release);
  }
  state_->wake.notify_one();
  if (state_->writer.joinable()) state_->writer.join();
  std::lock_guard lock(state_->mutex);
  state_->file.reset();
}

void Logger::Write(std::string_view signature, std::string message) {
  std::string_view function = ShortFunctionName(signature);
  {
    std::lock_guard lock(state_->mutex);
    // Checked again under the lock: a line that loses the race with Stop is dropped rather than
    // left in the queue behind the end banner.
    if (!running()) return;
    std::string line = LinePrefix();
    line.reserve(line.size() + function.size() + 2 + message.size());
    line += function;
    line += ": ";
    line += message;
    state_->queue.push_back(std::move(line));
  }
  state_->wake.notify_one();
}

std::string_view Logger::ShortFunctionName(std::string_view signature) {
  std::string_view s = signature;
  if (size_t with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);
  // A lambda names its enclosing function; that is the one a reader looks for.
  if (size_t lambda = s.find("::<lambda"); lambda != std::string_view::npos)
    s = s.substr(0, lambda);

  // The parameter list is the last balanced "(...)"; what follows it are qualifiers.
  size_t end = s.size();
  size_t close = s.rfind(')');
  if (close != std::string_view::npos) {
    int depth = 0;
    for (size_t i = close + 1; i-- > 0;) {
      if (s[i] == ')') ++depth;
      if (s[i] == '(' && --depth == 0) {
        end = i;
        break;
      }
    }
  }
  // The name starts after the last space outside brackets (the return type's end); brackets
  // cover template arguments and "(anonymous namespace)".
  size_t begin = 0;
  int angle = 0;
  int paren = 0;
  for (size_t i = end; i-- > 0;) {
    char c = s[i];
    if (c == '>') ++angle;
    if (c == '<' && angle > 0) --angle;
    if (c == ')') ++paren;
    if (c == '(' && paren > 0) --paren;
    if (c == ' ' && angle == 0 && paren == 0) {
      begin = i + 1;
      break;
    }
  }
  std::string_view name = s.substr(begin, end - begin);
  for (std::string_view anonymous : {"{anonymous}::", "(anonymous namespace)::"}) {
    if (name.substr(0, anonymous.size()) == anonymous) name.remove_prefix(anonymous.size());
  }
  return name.empty() ? signature : name;
}
