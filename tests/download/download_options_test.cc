// The options through real transfers: what decides a resume, speed limits, what a stopped or
// failed slice keeps, the external stop event, the information request by GET, how many transfers
// run at once, and pause() racing with the end of a run.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "download/downloader.h"
#include "download/index_file.h"
#include "download_fixture.h"

namespace download_test {
namespace {

using download::Downloader;
using download::Result;

// An index of a 25 MiB download whose first slice is on disk, as a stopped run leaves it.
class ResumeTest : public DownloadTest {
 protected:
  void Prepare(const std::string& name, const std::string& bytes,
               const std::function<void(download::IndexRecord*)>& change) {
    ASSERT_EQ(machine_.machine().CreateDirectories("C:\\Downloads"), 0u);
    std::string temp(bytes.size(), '\0');
    temp.replace(0, 10 * kMiB, bytes, 0, 10 * kMiB);
    ASSERT_EQ(machine_.machine().WriteFile(Target(name + ".temp"), temp), 0u);
    download::IndexRecord index;
    index.file_size = static_cast<int64_t>(bytes.size());
    index.redirect_url = Url(name);
    index.url = Url(name);
    index.target_tmp_file_path = Target(name + ".temp");
    index.update_time = static_cast<int64_t>(std::time(nullptr));
    index.slices = {{1, 0, 10 * kMiB - 1, 10 * kMiB},
                    {2, 10 * kMiB, 20 * kMiB - 1, 0},
                    {3, 20 * kMiB, 25 * kMiB - 1, 0}};
    change(&index);
    ASSERT_EQ(machine_.machine().WriteFile(Target(name + ".dlindex"), download::EncodeIndex(index)),
              0u);
  }
};

TEST_F(ResumeTest, WhatDecidesWhetherAnIndexIsResumed) {
  const std::string bytes = AddFile("resume.bin", 25 * kMiB);
  struct Case {
    const char* name;
    std::function<void(download::IndexRecord*)> change;
    std::function<void(Downloader*)> configure;
    bool resumed;
    const char* message;  // expected verbose line, or null
  };
  const auto none = [](Downloader*) {};
  const std::vector<Case> cases = {
      {"Content-MD5 changed, use_content_md5 on",
       [](download::IndexRecord* r) { r->content_md5 = "00000000000000000000000000000000"; },
       [](Downloader* d) { d->set_use_content_md5(true); }, false,
       "Content md5 has changed, tmp file expired: 00000000000000000000000000000000 -> "},
      {"Content-MD5 changed, use_content_md5 off",
       [](download::IndexRecord* r) { r->content_md5 = "00000000000000000000000000000000"; }, none,
       true, nullptr},
      {"older than tmp_file_expired_time", [](download::IndexRecord* r) { r->update_time -= 7200; },
       [](Downloader* d) { d->set_tmp_file_expired_time(3600); }, false, nullptr},
      {"younger than tmp_file_expired_time", [](download::IndexRecord* r) { r->update_time -= 60; },
       [](Downloader* d) { d->set_tmp_file_expired_time(3600); }, true, nullptr},
      {"ancient, tmp_file_expired_time never", [](download::IndexRecord* r) { r->update_time = 1; },
       none, true, nullptr},
      {"other redirect URL, check_redirect_url on",
       [&](download::IndexRecord* r) { r->redirect_url = Url("elsewhere.bin"); }, none, false,
       nullptr},
      {"other redirect URL, check_redirect_url off",
       [&](download::IndexRecord* r) { r->redirect_url = Url("elsewhere.bin"); },
       [](Downloader* d) { d->set_check_redirect_url(false); }, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare("resume.bin", bytes, c.change);
    MarkJournal();
    Downloader downloader;
    downloader.set_thread_num(3);
    c.configure(&downloader);
    ASSERT_EQ(Run(downloader, Url("resume.bin"), Target("resume.bin")), Result::SUCCESSED);
    EXPECT_TRUE(Read(Target("resume.bin")) == bytes);
    EXPECT_EQ(Gets("resume.bin").size(), c.resumed ? 2u : 3u);
    if (c.message != nullptr) {
      bool found = false;
      for (const std::string& line : log_.Lines()) found |= line.rfind(c.message, 0) == 0;
      EXPECT_TRUE(found) << c.message;
    }
  }
}

TEST_F(DownloadTest, RenameOntoADirectoryFailsAndKeepsTheFiles) {
  AddFile("dir.bin", 1000);
  ASSERT_EQ(machine_.machine().CreateDirectories(Target("dir.bin") + "\\inside"), 0u);
  Downloader downloader;
  EXPECT_EQ(Run(downloader, Url("dir.bin"), Target("dir.bin")), Result::RENAME_TMP_FILE_FAILED);
  EXPECT_TRUE(Exists(Target("dir.bin.temp")));
  EXPECT_TRUE(Exists(Target("dir.bin.dlindex")));
  bool found = false;
  for (const std::string& line : log_.Lines())
    found |= line.rfind("Rename file failed, GLE: ", 0) == 0;
  EXPECT_TRUE(found);
}

TEST_F(DownloadTest, MaxSpeedHoldsTheTransferBack) {
  const std::string bytes = AddFile("capped.bin", 3 * kMiB);
  Downloader downloader;
  downloader.set_max_speed(static_cast<int32_t>(kMiB));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Run(downloader, Url("capped.bin"), Target("capped.bin")), Result::SUCCESSED);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(Read(Target("capped.bin")) == bytes);
  // 3 MiB at 1 MiB/s: about two seconds or more (libcurl lets a first burst through) where
  // loopback needs milliseconds. A lower bound only, which a slow machine cannot break.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
  EXPECT_TRUE(log_.Contains("Max speed per slice: 1048576.\n"));
}

TEST_F(DownloadTest, MinSpeedFailsASliceThatCrawls) {
  AddFile("crawl.bin", kMiB);
  backend_->SetFault("crawl.bin", {{"rate", 2000}});
  Downloader downloader;
  downloader.set_min_speed(100000, 2);
  downloader.set_slice_max_failed_times(1);
  EXPECT_EQ(Run(downloader, Url("crawl.bin"), Target("crawl.bin")), Result::SLICE_DOWNLOAD_FAILED);
  EXPECT_EQ(log_.Count("Slice<1> download failed 28("), 1);
  EXPECT_EQ(downloader.last_failure_cause().curl_code, 28);
}

TEST_F(DownloadTest, SavePolicyDecidesWhatStoppedAndFailedSlicesKeep) {
  struct Case {
    int policy;
    bool failed_keeps;   // a cut transfer resumes where it was cut
    bool stopped_keeps;  // a stopped run keeps the bytes of its running slice
  };
  const std::vector<Case> cases = {{0, false, false}, {1, false, true}, {2, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    const std::string name = "policy" + std::to_string(c.policy) + ".bin";
    const std::string bytes = AddFile(name, 4 * kMiB, c.policy + 1);

    // A transfer cut after 1,000,000 bytes, retried once the cut is lifted.
    backend_->SetFault(name, {{"drop_after", 1000000}});
    log_.OnLine([&](const std::string& line) {
      if (line.rfind("Slice<1> download failed", 0) == 0) backend_->ClearFaults();
    });
    MarkJournal();
    Downloader cut;
    cut.set_slice_save_policy(c.policy);
    ASSERT_EQ(Run(cut, Url(name), Target(name)), Result::SUCCESSED);
    log_.OnLine(nullptr);
    EXPECT_TRUE(Read(Target(name)) == bytes);
    const auto gets = Gets(name);
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1].first, c.failed_keeps ? 1000000 : 0);

    // A run stopped while its slice transfers.
    std::filesystem::remove(Host(Target(name)));
    backend_->SetFault(name, {{"rate", kMiB}});
    Downloader stopped;
    stopped.set_slice_save_policy(c.policy);
    auto future = stopped.start(Url(name), Target(name));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stopped.stop();
    ASSERT_EQ(Wait(future), Result::CANCELED);
    download::IndexRecord index;
    std::string error;
    ASSERT_EQ(download::DecodeIndex(Read(Target(name + ".dlindex")), &index, &error),
              Result::SUCCESSED)
        << error;
    ASSERT_EQ(index.slices.size(), 1u);
    if (c.stopped_keeps) {
      EXPECT_GT(index.slices[0].capacity, 0);
    } else {
      EXPECT_EQ(index.slices[0].capacity, 0);
    }
    backend_->ClearFaults();
    Downloader rest;
    ASSERT_EQ(Run(rest, Url(name), Target(name)), Result::SUCCESSED);
    EXPECT_TRUE(Read(Target(name)) == bytes);
  }
}

TEST_F(DownloadTest, ExternalStopEventCancelsTheRun) {
  AddFile("external.bin", 4 * kMiB);
  backend_->SetFault("external.bin", {{"rate", kMiB}});
  download::StopEvent event;
  Downloader downloader;
  downloader.set_external_stop_event(&event);
  std::atomic<int> progress_calls{0};
  downloader.set_verbose_callback(log_.Callback());
  auto future = downloader.start(Url("external.bin"), Target("external.bin"), nullptr,
                                 [&](int64_t, int64_t) { ++progress_calls; });
  // Set once the transfer is under way (its progress reports have begun).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (progress_calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  event.Set();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(future.get(), Result::CANCELED);
  EXPECT_GT(progress_calls.load(), 0);
  // The reporting worker ended with the run: no call after the result.
  const int calls = progress_calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(progress_calls.load(), calls);
  EXPECT_TRUE(Exists(Target("external.bin.dlindex")));
  EXPECT_FALSE(Exists(Target("external.bin")));
}

TEST_F(DownloadTest, InformationByGetWhenHeadIsOff) {
  const std::string bytes = AddFile("get.bin", kMiB);
  // A server that refuses HEAD still serves the file to a GET information request.
  backend_->SetFault("get.bin", {{"head_status", 405}});
  Downloader downloader;
  downloader.set_fetch_info_by_head(false);
  ASSERT_EQ(Run(downloader, Url("get.bin"), Target("get.bin")), Result::SUCCESSED);
  EXPECT_TRUE(Read(Target("get.bin")) == bytes);
  EXPECT_EQ(Heads("get.bin"), 0);
  EXPECT_EQ(Gets("get.bin").size(), 2u);  // the information request, then the slice
  EXPECT_TRUE(log_.Contains("File size: 1048576.\n"));
}

TEST_F(DownloadTest, NeverMoreTransfersThanThreadNum) {
  const std::string bytes = AddFile("count.bin", 10 * kMiB);
  // Slow enough that the transfers overlap.
  backend_->SetFault("count.bin", {{"rate", 2 * kMiB}});
  Downloader downloader;
  downloader.set_thread_num(3);
  ASSERT_EQ(downloader.set_slice_policy(download::kSlicePolicyFixedCount, 10), Result::SUCCESSED);
  ASSERT_EQ(Run(downloader, Url("count.bin"), Target("count.bin")), Result::SUCCESSED);
  EXPECT_TRUE(Read(Target("count.bin")) == bytes);
  // The server counts the bodies it is sending as each GET arrives, this one included.
  int most = 0;
  int gets = 0;
  for (const nlohmann::json& entry : backend_->Requests("/files/count.bin")) {
    if (entry["method"] != "GET") continue;
    ++gets;
    most = std::max(most, entry.value("bodies_in_flight", 0));
  }
  EXPECT_EQ(gets, 10);
  EXPECT_EQ(most, 3);
}

TEST_F(DownloadTest, PauseRacingWithTheEndOfARunLeavesTheDownloaderUsable) {
  AddFile("race.bin", 64 * 1024);
  Downloader downloader;
  std::atomic<bool> done{false};
  // Pauses and resumes without rest: some pauses land as runs end.
  std::thread racer([&] {
    while (!done) {
      downloader.pause();
      downloader.resume();
    }
  });
  for (int i = 0; i < 25; ++i) {
    SCOPED_TRACE(i);
    std::filesystem::remove(Host(Target("race.bin")));
    Result result = Wait(downloader.start(Url("race.bin"), Target("race.bin")));
    ASSERT_EQ(result, Result::SUCCESSED);
  }
  done = true;
  racer.join();
}

}  // namespace
}  // namespace download_test
