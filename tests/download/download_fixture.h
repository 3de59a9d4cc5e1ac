#pragma once

// What the network tests of the downloader share: a fresh machine, a back-end serving a content
// directory of generated files (its CA trusted through PELORIN_CA_FILE), and helpers to run one
// download and look at the files it leaves.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "download/downloader.h"
#include "support/backend.h"
#include "support/test_machine.h"

namespace download_test {

constexpr int64_t kMiB = 1024 * 1024;

// The bytes of a generated file: a fixed pseudo-random sequence, different for every seed.
std::string Pattern(int64_t size, uint32_t seed);

// Collects verbose lines from any thread.
class VerboseLog {
 public:
  download::VerboseCallback Callback();
  std::vector<std::string> Lines() const;
  bool Contains(const std::string& text) const;
  // Lines that start with `prefix`.
  int Count(const std::string& prefix) const;
  // Called with each line as it arrives, on the run thread.
  void OnLine(std::function<void(const std::string&)> hook);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::function<void(const std::string&)> hook_;
};

// Starts pelorin-fetch from the build's bin folder with `args`; its stdout goes to `stdout_file`
// and its stderr to `stderr_file` (inherited when empty). `env` replaces the environment when
// given ("NAME=value" entries). Returns the pid, or -1.
pid_t StartFetch(const std::vector<std::string>& args, const std::string& stdout_file,
                 const std::string& stderr_file = "",
                 const std::vector<std::string>* env = nullptr);
// Waits for `pid`: its exit code, 128 + the signal that ended it, or -1 when it has not ended
// within `timeout` (it is then killed).
int WaitExitCode(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(120));
// The whole content of a host file ("" when missing).
std::string ReadHostFile(const std::string& path);

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest();
  ~DownloadTest() override;

  // Writes a content file of `size` bytes and returns its bytes.
  std::string AddFile(const std::string& name, int64_t size, uint32_t seed = 1);
  void WriteContent(const std::string& name, const std::string& bytes);

  std::string Url(const std::string& name) const { return backend_->file_url(name); }
  // Windows-form target in the machine, and its host path.
  static std::string Target(const std::string& name) { return "C:\\Downloads\\" + name; }
  std::string Host(const std::string& windows_path) const {
    return machine_.HostPath(windows_path);
  }
  bool Exists(const std::string& windows_path) const;
  std::string Read(const std::string& windows_path) const;

  // Starts the download and waits for its result (fails the test after two minutes).
  download::Result Run(download::Downloader& downloader, const std::string& url,
                       const std::string& target);
  static download::Result Wait(const std::shared_future<download::Result>& future);

  // The GET requests for `name` since the journal mark, as (range_first, range_length).
  std::vector<std::pair<int64_t, int64_t>> Gets(const std::string& name) const;
  int Heads(const std::string& name) const;
  // Later calls of Gets/Heads see only requests after this point.
  void MarkJournal();

  pelorin_test::TestMachine machine_;
  std::string content_dir_;
  std::unique_ptr<pelorin_test::Backend> backend_;
  VerboseLog log_;

 private:
  std::vector<nlohmann::json> FileRequests(const std::string& name,
                                           const std::string& method) const;
  size_t journal_mark_ = 0;
};

}  // namespace download_test
