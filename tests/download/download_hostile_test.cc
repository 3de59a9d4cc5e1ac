// The downloader against servers and disks that misbehave: ranges ignored, sizes that lie, silent
// servers, redirect loops and downgrades, full disks, and a second download of the same target.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "download/digest.h"
#include "download/downloader.h"
#include "download/index_file.h"
#include "download_fixture.h"

namespace download_test {
namespace {

using download::Downloader;
using download::Result;

// True when the recorded request carried a Range header; after a fall-back, this tells a
// whole-file transfer apart from a ranged one.
bool HasRangeHeader(const nlohmann::json& entry) { return entry["headers"].contains("range"); }

// --- servers that ignore Range ------------------------------------------------------------------

TEST_F(DownloadTest, ServersThatIgnoreRangeStillDeliverTheFile) {
  struct Case {
    const char* name;
    int64_t size;
    nlohmann::json rule;
    int threads;
    bool falls_back;  // a multi-slice plan that must become one whole-file transfer
  };
  const std::vector<Case> cases = {
      // What a plain static file server does: no Accept-Ranges, always 200.
      {"no Accept-Ranges, one slice",
       kMiB,
       {{"ignore_range", true}, {"no_accept_ranges", true}},
       4,
       false},
      {"Accept-Ranges bytes, one slice", 3 * kMiB, {{"ignore_range", true}}, 1, false},
      {"Accept-Ranges bytes, three slices", 25 * kMiB, {{"ignore_range", true}}, 3, true},
      {"no Accept-Ranges, three slices",
       25 * kMiB,
       {{"ignore_range", true}, {"no_accept_ranges", true}},
       3,
       true},
  };
  // The counter gives each case its own file name and its own seed, so no case can pass on
  // another's bytes.
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "ignore" + std::to_string(++number) + ".bin";
    const std::string bytes = AddFile(name, c.size, number);
    // The rule takes effect on the next request for this file only.
    backend_->SetFault(name, c.rule);
    MarkJournal();
    Downloader downloader;
    downloader.set_thread_num(c.threads);
    // ASSERT inside the loop ends the whole test at the first failing case.
    ASSERT_EQ(Run(downloader, Url(name), Target(name)), Result::SUCCESSED);
    EXPECT_TRUE(Read(Target(name)) == bytes);
    std::vector<nlohmann::json> gets;
    for (const nlohmann::json& entry : backend_->Requests("/files/" + name)) {
      // Only answers with status 200 are kept: the full-body responses a server gives when it
      // ignores Range.
      if (entry["method"] == "GET" && entry["status"] == 200) gets.push_back(entry);
    }
    ASSERT_FALSE(gets.empty());
    // After a fall-back, the transfer that delivered the file asked for no range.
    if (c.falls_back) {
      // The last full answer is the one that delivered the file; it must not have asked for a
      // range.
      EXPECT_FALSE(HasRangeHeader(gets.back())) << gets.back().dump();
    }
    // The fall-back line must appear exactly when a multi-slice plan was expected to collapse, and
    // not for one-slice plans.
    EXPECT_EQ(log_.Contains("Server ignores ranges, one transfer of the whole file follows.\n"),
              c.falls_back);
    // A completed download removes its index.
    EXPECT_FALSE(Exists(Target(name) + ".dlindex"));
  }
}

TEST_F(DownloadTest, FallBackToOneTransferIsRecordedAndWritesNoWholeBodyAtAnOffset) {
  const int64_t size = 25 * kMiB;
  const std::string bytes = AddFile("fallback.bin", size);
  // At 2 MiB/s the transfer is still running when the stop lands.
  backend_->SetFault("fallback.bin", {{"ignore_range", true}, {"rate", 2 * kMiB}});
  Downloader downloader;
  // Stopped the moment the plan changes.
  log_.OnLine([&](const std::string& line) {
    // The hook runs on the run thread, so stop() takes effect at the plan change itself, before
    // the whole-file transfer gets far.
    if (line.rfind("Server ignores ranges", 0) == 0) downloader.stop();
  });
  downloader.set_thread_num(3);
  ASSERT_EQ(Run(downloader, Url("fallback.bin"), Target("fallback.bin")), Result::CANCELED);
  // Slices 2 and 3 were only ever answered with the whole file: none of it landed in their range.
  const std::string temp = Read(Target("fallback.bin.temp"));
  // The temp file was sized for the whole file before any data arrived.
  ASSERT_EQ(temp.size(), static_cast<size_t>(size));
  // Every byte from 10 MiB to the end is still zero: the ignored ranged answers wrote nothing into
  // the later slices' space.
  EXPECT_EQ(temp.find_first_not_of('\0', 10 * kMiB), std::string::npos);
  download::IndexRecord index;
  std::string error;
  ASSERT_EQ(download::DecodeIndex(Read(Target("fallback.bin.dlindex")), &index, &error),
            Result::SUCCESSED)
      << error;
  ASSERT_EQ(index.slices.size(), 1u);
  EXPECT_EQ(index.slices[0].index, 0);
  // After the fall-back, the single slice has end -1, which is how the index records a transfer of
  // the whole file.
  EXPECT_EQ(index.slices[0].end, -1);
  EXPECT_EQ(index.file_size, size);

  // The resumed run does not try ranges again: one request, for the whole file.
  backend_->SetFault("fallback.bin", {{"ignore_range", true}});
  MarkJournal();
  Downloader resumed;
  resumed.set_thread_num(3);
  ASSERT_EQ(Run(resumed, Url("fallback.bin"), Target("fallback.bin")), Result::SUCCESSED);
  EXPECT_TRUE(Read(Target("fallback.bin")) == bytes);
  EXPECT_TRUE(log_.Contains("Load exist slice success.\n"));
  const std::vector<std::pair<int64_t, int64_t>> gets = Gets("fallback.bin");
  // The resume reuses the recorded plan: exactly one GET, recorded as (0, size).
  EXPECT_EQ(gets, (std::vector<std::pair<int64_t, int64_t>>{{0, size}}));
}

// --- sizes that lie -----------------------------------------------------------------------------

TEST_F(DownloadTest, AbsurdSizeFailsAtCreationBeforeAnyTransfer) {
  // The real file has 1000 bytes, but HEAD claims far more.
  AddFile("huge.bin", 1000);
  // 1 << 62 bytes and 16 << 40 bytes, which is 16 TiB; neither can be allocated.
  for (uint64_t claimed : {uint64_t{1} << 62, uint64_t{16} << 40}) {
    SCOPED_TRACE(claimed);
    backend_->SetFault("huge.bin", {{"head_size", claimed}});
    MarkJournal();
    Downloader downloader;
    downloader.set_thread_num(8);
    EXPECT_EQ(Run(downloader, Url("huge.bin"), Target("huge.bin")),
              Result::CREATE_TARGET_FILE_FAILED);
    // The failure comes before any GET is sent.
    EXPECT_TRUE(Gets("huge.bin").empty());
    // Nothing is left behind: no temp file, no index and no target.
    EXPECT_FALSE(Exists(Target("huge.bin.temp")));
    EXPECT_FALSE(Exists(Target("huge.bin.dlindex")));
    EXPECT_FALSE(Exists(Target("huge.bin")));
  }
}

TEST_F(DownloadTest, SizeThatDiffersFromTheServersFileNeverSucceeds) {
  const int64_t size = 3000001;
  AddFile("liar.bin", size);
  // One claim is smaller than the real file and one is larger.
  for (int64_t claimed : {size - 1000, size + 1000}) {
    SCOPED_TRACE(claimed);
    backend_->SetFault("liar.bin", {{"head_size", claimed}});
    Downloader downloader;
    // Each case runs a fresh downloader, so no index from the previous claim is reused.
    EXPECT_EQ(Run(downloader, Url("liar.bin"), Target("liar.bin")), Result::SLICE_DOWNLOAD_FAILED);
    EXPECT_FALSE(Exists(Target("liar.bin")));
  }
  // Checked after the loop: the smaller claim (3000001 - 1000 = 2999001) makes slice 1 report the
  // server's real size.
  EXPECT_TRUE(log_.Contains("Slice<1> answer is a file of 3000001 bytes, not 2999001.\n"));
}

TEST_F(DownloadTest, ZeroByteAnswerIsCheckedAgainstTheDigest) {
  WriteContent("empty.bin", "");
  Downloader wrong;
  // A digest the empty body does not match: the run must fail verification and leave no target.
  wrong.set_hash(download::kHashTypeMd5, "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(Run(wrong, Url("empty.bin"), Target("empty.bin")), Result::HASH_VERIFY_NOT_PASS);
  EXPECT_FALSE(Exists(Target("empty.bin")));
  Downloader right;
  // With a matching digest, the zero-byte answer is still verified and the empty target is kept.
  right.set_hash(download::kHashTypeMd5, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Run(right, Url("empty.bin"), Target("empty.bin")), Result::SUCCESSED);
  EXPECT_TRUE(Exists(Target("empty.bin")));
  EXPECT_EQ(Read(Target("empty.bin")), "");
}

// --- a disk too small ---------------------------------------------------------------------------

class FullDiskTest : public DownloadTest {
 protected:
  void SetUp() override {
    // Skipping from SetUp leaves mounted_ false, so TearDown does nothing.
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    disk_ = machine_.root() + "/small";
    std::filesystem::create_directories(disk_);
    // A 5 MiB tmpfs gives a disk smaller than the 20 MiB file and larger than the 3 MiB one.
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=5m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    // MNT_DETACH unmounts even if something still holds a file on the disk.
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }
  uint64_t FreeBytes() const {
    struct statvfs vfs;
    // Blocks free to unprivileged users times the fragment size: for example, 1280 blocks of 4096
    // bytes give 5 MiB. Returns 0 when statvfs fails.
    return ::statvfs(disk_.c_str(), &vfs) == 0 ? uint64_t{vfs.f_bavail} * vfs.f_frsize : 0;
  }

  std::string disk_;
  bool mounted_ = false;
};

TEST_F(FullDiskTest, FileLargerThanTheDiskFailsAtCreationAndLeavesNothing) {
  AddFile("big.bin", 20 * kMiB);
  const std::string small = AddFile("small.bin", 3 * kMiB, 2);
  const uint64_t free_before = FreeBytes();
  // The target is given in Windows form, mapped from the host path on the small disk.
  const std::string target = machine_.machine().ToWindowsPath(disk_ + "/big.bin");
  MarkJournal();
  Downloader downloader;
  downloader.set_thread_num(2);
  EXPECT_EQ(Run(downloader, Url("big.bin"), target), Result::CREATE_TARGET_FILE_FAILED);
  EXPECT_TRUE(Gets("big.bin").empty());
  // Neither a temp file nor an index remains on the disk.
  EXPECT_TRUE(std::filesystem::is_empty(disk_));
  // Equal free space shows that no partial allocation was kept.
  EXPECT_EQ(FreeBytes(), free_before);

  // A file that fits still arrives whole.
  const std::string fits = machine_.machine().ToWindowsPath(disk_ + "/small.bin");
  Downloader second;
  EXPECT_EQ(Run(second, Url("small.bin"), fits), Result::SUCCESSED);
  // The second file is read on the host side because it lies outside C:\Downloads.
  EXPECT_TRUE(ReadHostFile(disk_ + "/small.bin") == small);
}

// --- silent servers and stops -------------------------------------------------------------------

TEST_F(DownloadTest, StopEndsARunWaitingOnASilentServer) {
  AddFile("silent.bin", 1000);
  // With this rule the server accepts the request but never answers.
  backend_->SetFault("silent.bin", {{"stall", true}});
  for (bool before_run : {false, true}) {
    SCOPED_TRACE(before_run ? "stop right after start" : "stop during the request");
    MarkJournal();
    Downloader downloader;
    downloader.set_verbose_callback(log_.Callback());
    // start() is called directly rather than Run, so the stop can be sent while the run is still
    // waiting.
    auto future = downloader.start(Url("silent.bin"), Target("silent.bin"));
    // Long enough for the request to be waiting on the server.
    if (!before_run) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    downloader.stop();
    // Within a second; the bound here leaves room for a loaded machine, a hang never ends.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(future.get(), Result::CANCELED);
    // A stop must not be treated as a failed request that deserves a retry.
    EXPECT_EQ(log_.Count("Fetching file size failed, retry..."), 0);
  }
}

TEST_F(DownloadTest, SilentServerFailsTheRequestAtTheSpeedFloor) {
  AddFile("mute.bin", 1000);
  backend_->SetFault("mute.bin", {{"stall", true}});
  Downloader downloader;
  // With no retries, exactly one failure is expected.
  downloader.set_fetch_file_info_retry_times(0);
  // Against a server that sends nothing, this low speed floor is enough to end the request.
  downloader.set_min_speed(1, 2);
  EXPECT_EQ(Run(downloader, Url("mute.bin"), Target("mute.bin")), Result::FETCH_FILE_INFO_FAILED);
  // The same curl code appears in the single log line and in last_failure_cause.
  EXPECT_EQ(log_.Count("curl_easy_perform failed, CURLcode: 28("), 1);
  EXPECT_EQ(downloader.last_failure_cause().curl_code, 28);
}

// --- redirects ----------------------------------------------------------------------------------

TEST_F(DownloadTest, RedirectLoopAndDowngradeEndWithAClearCause) {
  AddFile("plain.bin", 1000);
  // loop.bin redirects to itself; down.bin redirects to the plain-HTTP URL of plain.bin.
  backend_->SetFaults({{"loop.bin", {{"redirect", "/files/loop.bin"}}},
                       {"down.bin", {{"redirect", backend_->http_file_url("plain.bin")}}}});
  Downloader loop;
  EXPECT_EQ(Run(loop, Url("loop.bin"), Target("loop.bin")), Result::FETCH_FILE_INFO_FAILED);
  EXPECT_EQ(loop.last_failure_cause().curl_code, 47);  // CURLE_TOO_MANY_REDIRECTS
  EXPECT_NE(loop.last_failure_cause().text.find("redirect"), std::string::npos);
  // Two attempts, each of one request and at most ten redirects: not thousands.
  EXPECT_GE(Heads("loop.bin"), 2);
  // The upper bound allows for two attempts of up to eleven requests each.
  EXPECT_LE(Heads("loop.bin"), 22);

  Downloader down;
  EXPECT_EQ(Run(down, Url("down.bin"), Target("down.bin")), Result::FETCH_FILE_INFO_FAILED);
  EXPECT_EQ(down.last_failure_cause().curl_code, 1);  // CURLE_UNSUPPORTED_PROTOCOL
  // Any request for plain.bin means the downgrade was followed; none may appear.
  for (const nlohmann::json& entry : backend_->Requests("/files/plain.bin")) {
    ADD_FAILURE() << "the plain-HTTP copy was asked for: " << entry.dump();
  }
  EXPECT_FALSE(Exists(Target("down.bin")));
}

// --- two downloads of one target ----------------------------------------------------------------

TEST_F(DownloadTest, SecondDownloadOfOneTargetGivesWayAndACompleteTargetIsKept) {
  const std::string bytes = AddFile("shared.bin", 3 * kMiB);
  // At 1 MiB/s the first process takes about three seconds, long enough to overlap the second
  // download.
  backend_->SetFault("shared.bin", {{"rate", kMiB}});
  const std::string target = Target("shared.bin");
  const std::string out = machine_.root() + "/first.out";
  pid_t pid = StartFetch({Url("shared.bin"), target}, out);
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls for up to 30 s until the first process has created its temp file, which shows it now
  // holds the target.
  while (!Exists(target + ".temp") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(Exists(target + ".temp"));

  // Another process holds the target: this one gives way at once, without asking the server.
  MarkJournal();
  Downloader second;
  EXPECT_EQ(Run(second, Url("shared.bin"), target), Result::ALREADY_DOWNLOADING);
  EXPECT_EQ(Heads("shared.bin"), 0);
  EXPECT_TRUE(log_.Contains("Another download of this target file is running.\n"));

  // Uses the default 120 s timeout; the first process must finish cleanly.
  EXPECT_EQ(WaitExitCode(pid), 0);
  EXPECT_TRUE(Read(target) == bytes);

  // Complete with the right digest: nothing is fetched again.
  std::unique_ptr<download::Digest> md5 = download::Digest::Create(download::kHashTypeMd5);
  md5->Update(bytes.data(), bytes.size());
  MarkJournal();
  Downloader third;
  third.set_hash(download::kHashTypeMd5, md5->FinalHex());
  EXPECT_EQ(Run(third, Url("shared.bin"), target), Result::SUCCESSED);
  EXPECT_EQ(Heads("shared.bin"), 0);
  // A complete target with a matching digest is accepted without any HEAD or GET.
  EXPECT_TRUE(Gets("shared.bin").empty());
  EXPECT_TRUE(Read(target) == bytes);
}

}  // namespace
}  // namespace download_test
