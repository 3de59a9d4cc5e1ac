/*
 * Runs downloads against a local back-end and inspects what they leave behind. DownloadTest builds
 * a machine directory and a content folder served by a pelorin_test::Backend, and sets
 * PELORIN_CA_FILE to that back-end's CA for the whole process. Tests write content with AddFile or
 * WriteContent and run a Downloader through Run, whose verbose lines go to the shared VerboseLog.
 * They then read files through Host paths and count requests in the back-end journal past the
 * point MarkJournal set. StartFetch and WaitExitCode drive the pelorin-fetch binary as a separate
 * process.
 */
#include "download_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Passed to posix_spawn when no environment is given, so the child inherits this process's
// variables, PELORIN_CA_FILE included.
extern char** environ;

namespace download_test {

pid_t StartFetch(const std::vector<std::string>& args, const std::string& stdout_file,
                 const std::string& stderr_file, const std::vector<std::string>* env) {
  // argv_text and env_text own the strings until posix_spawn returns; argv and envp only point
  // into them and end with the null entry posix_spawn requires.
  std::vector<std::string> argv_text = {std::string(PELORIN_BIN_DIR) + "/pelorin-fetch"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A given but empty env yields a child with no variables at all, unlike a null env, which
  // inherits environ.
  std::vector<std::string> env_text = env != nullptr ? *env : std::vector<std::string>{};
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Stdout is redirected in every case and truncated first, so output from an earlier run does not
  // remain.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!stderr_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid = -1;
  int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(),
                          env != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  // The spawn error code is dropped; callers only see -1.
  return error == 0 ? pid : -1;
}

int WaitExitCode(pid_t pid, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child still runs, so the loop can check the deadline every 20
    // ms.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The killed child is reaped before returning so it does not remain as a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child ended by signal 9 yields 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string Pattern(int64_t size, uint32_t seed) {
  std::string bytes(static_cast<size_t>(size), '\0');
  uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
  size_t i = 0;
  // Whole 8-byte words take successive xorshift states in host byte order, so one size and seed
  // always give the same bytes on one machine.
  for (; i + 8 <= bytes.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(&bytes[i], &state, 8);
  }
  // Byte i of a tail shorter than 8 takes the last state shifted right by i % 8 bits: for size 10,
  // bytes 8 and 9 are the low bytes of state and of state >> 1.
  for (; i < bytes.size(); ++i) bytes[i] = static_cast<char>(state >> (i % 8));
  return bytes;
}

download::VerboseCallback VerboseLog::Callback() {
  // Captures this, so the log must outlive any downloader still holding the callback.
  return [this](const std::string& line) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
      hook = hook_;
    }
    // The hook is copied under the lock and called after it is released. A hook may therefore call
    // Lines, Count or OnLine without deadlocking on the non-recursive mutex.
    if (hook) hook(line);
  };
}

std::vector<std::string> VerboseLog::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so callers iterate without holding the lock while other threads append.
  return lines_;
}

bool VerboseLog::Contains(const std::string& text) const {
  for (const std::string& line : Lines()) {
    // Whole-line equality, so the expected text must include any trailing newline.
    if (line == text) return true;
  }
  return false;
}

int VerboseLog::Count(const std::string& prefix) const {
  int count = 0;
  for (const std::string& line : Lines()) {
    // rfind from position 0 acts as a starts-with test.
    if (line.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

void VerboseLog::OnLine(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

DownloadTest::DownloadTest() {
  // Depends on machine_ being constructed first, which its declaration before content_dir_ and
  // backend_ ensures.
  content_dir_ = machine_.root() + "/content";
  std::filesystem::create_directories(content_dir_);
  backend_ = std::make_unique<pelorin_test::Backend>(nlohmann::json::object(), content_dir_);
  ::setenv("PELORIN_CA_FILE", backend_->ca_file().c_str(), 1);
}

DownloadTest::~DownloadTest() {
  ::unsetenv("PELORIN_CA_FILE");
  // Shuts the back-end down before the machine directory it serves from is torn down.
  backend_.reset();
}

void DownloadTest::WriteContent(const std::string& name, const std::string& bytes) {
  // Truncates, so a test may rewrite a file's content between runs.
  std::ofstream out(content_dir_ + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string DownloadTest::AddFile(const std::string& name, int64_t size, uint32_t seed) {
  std::string bytes = Pattern(size, seed);
  WriteContent(name, bytes);
  return bytes;
}

bool DownloadTest::Exists(const std::string& windows_path) const {
  return std::filesystem::exists(Host(windows_path));
}

std::string DownloadTest::Read(const std::string& windows_path) const {
  std::ifstream in(Host(windows_path), std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

download::Result DownloadTest::Wait(const std::shared_future<download::Result>& future) {
  // ADD_FAILURE does not stop the test; UNKNOWN_ERROR is returned so the caller's check on the
  // result fails as well.
  if (future.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    ADD_FAILURE() << "the download did not end";
    return download::Result::UNKNOWN_ERROR;
  }
  return future.get();
}

download::Result DownloadTest::Run(download::Downloader& downloader, const std::string& url,
                                   const std::string& target) {
  // Each run installs the callback again, so every run of one test appends to the same log_.
  downloader.set_verbose_callback(log_.Callback());
  return Wait(downloader.start(url, target));
}

std::vector<nlohmann::json> DownloadTest::FileRequests(const std::string& name,
                                                       const std::string& method) const {
  std::vector<nlohmann::json> journal = backend_->Journal();
  std::vector<nlohmann::json> out;
  // The whole journal is fetched on each call; entries before journal_mark_ are skipped.
  for (size_t i = journal_mark_; i < journal.size(); ++i) {
    if (journal[i].value("path", "") == "/files/" + name &&
        journal[i].value("method", "") == method) {
      out.push_back(journal[i]);
    }
  }
  return out;
}

std::vector<std::pair<int64_t, int64_t>> DownloadTest::Gets(const std::string& name) const {
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (const nlohmann::json& entry : FileRequests(name, "GET")) {
    // Any entry lacking the range fields gives -1 for them.
    ranges.emplace_back(entry.value("range_first", int64_t{-1}),
                        entry.value("range_length", int64_t{-1}));
  }
  return ranges;
}

int DownloadTest::Heads(const std::string& name) const {
  return static_cast<int>(FileRequests(name, "HEAD").size());
}

void DownloadTest::MarkJournal() { journal_mark_ = backend_->Journal().size(); }

}  // namespace download_test
