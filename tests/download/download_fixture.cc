#include "download_fixture.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace download_test {

std::string Pattern(int64_t size, uint32_t seed) {
  std::string bytes(static_cast<size_t>(size), '\0');
  uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(&bytes[i], &state, 8);
  }
  for (; i < bytes.size(); ++i) bytes[i] = static_cast<char>(state >> (i % 8));
  return bytes;
}

download::VerboseCallback VerboseLog::Callback() {
  return [this](const std::string& line) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
      hook = hook_;
    }
    if (hook) hook(line);
  };
}

std::vector<std::string> VerboseLog::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool VerboseLog::Contains(const std::string& text) const {
  for (const std::string& line : Lines()) {
    if (line == text) return true;
  }
  return false;
}

int VerboseLog::Count(const std::string& prefix) const {
  int count = 0;
  for (const std::string& line : Lines()) {
    if (line.rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

void VerboseLog::OnLine(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

DownloadTest::DownloadTest() {
  content_dir_ = machine_.root() + "/content";
  std::filesystem::create_directories(content_dir_);
  backend_ = std::make_unique<pelorin_test::Backend>(nlohmann::json::object(), content_dir_);
  ::setenv("PELORIN_CA_FILE", backend_->ca_file().c_str(), 1);
}

DownloadTest::~DownloadTest() {
  ::unsetenv("PELORIN_CA_FILE");
  backend_.reset();
}

void DownloadTest::WriteContent(const std::string& name, const std::string& bytes) {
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
  if (future.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    ADD_FAILURE() << "the download did not end";
    return download::Result::UNKNOWN_ERROR;
  }
  return future.get();
}

download::Result DownloadTest::Run(download::Downloader& downloader, const std::string& url,
                                   const std::string& target) {
  downloader.set_verbose_callback(log_.Callback());
  return Wait(downloader.start(url, target));
}

std::vector<nlohmann::json> DownloadTest::FileRequests(const std::string& name,
                                                       const std::string& method) const {
  std::vector<nlohmann::json> journal = backend_->Journal();
  std::vector<nlohmann::json> out;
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
