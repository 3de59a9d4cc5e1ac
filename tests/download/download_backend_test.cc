// The downloader against pelorin-backend on loopback, with the back-end's fault switches.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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

// --- outcomes that depend only on the file and the server's behaviour -------------------------

struct OutcomeCase {
  const char* name;
  // File length in bytes. The rows show that slicing does not follow from the thread count alone:
  // 12 MiB stays one slice even with 8 threads.
  int64_t size;
  nlohmann::json faults;  // the file's rule
  int threads;
  // Compared with Run's result. Only SUCCESSED requires the target to hold the exact bytes; every
  // other result requires that no file exists under the target name.
  Result expected;
  // Slices the server was asked for: (range_first, range_length).
  std::vector<std::pair<int64_t, int64_t>> gets;
  // HEAD requests the server saw for this file. A value of 2 means the information request was
  // tried twice before the run gave up.
  int heads;
  bool leftovers;  // temporary and index files stay
};

TEST_F(DownloadTest, OutcomeTable) {
  // In the cut row, each of the three attempts asks again for the whole range from byte 0, and the
  // failed run leaves its temporary and index files behind. The zero-byte row succeeds after one
  // HEAD and no GET at all.
  const std::vector<OutcomeCase> cases = {
      {"12 MiB is one slice even with 8 threads",
       12 * kMiB,
       nullptr,
       8,
       Result::SUCCESSED,
       {{0, 12 * kMiB}},
       1,
       false},
      {"accept-ranges none with a length: one open-ended slice",
       3 * kMiB,
       {{"no_ranges", true}},
       4,
       Result::SUCCESSED,
       {{0, 3 * kMiB}},
       1,
       false},
      {"no Content-Length: nothing proves the file complete",
       2 * kMiB,
       {{"no_content_length", true}},
       4,
       Result::NOT_CLEARLY_RESULT,
       {{0, 2 * kMiB}},
       1,
       true},
      {"HEAD refused twice",
       1 * kMiB,
       {{"head_status", 403}},
       1,
       Result::FETCH_FILE_INFO_FAILED,
       {},
       2,
       false},
      {"a slice cut every time fails three times",
       1 * kMiB,
       {{"drop_after", 1000}},
       2,
       Result::SLICE_DOWNLOAD_FAILED,
       {{0, kMiB}, {0, kMiB}, {0, kMiB}},
       1,
       true},
      {"zero bytes", 0, nullptr, 1, Result::SUCCESSED, {}, 1, false},
  };
  int number = 0;
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each row its own file name, so the GETs and HEADs counted by name belong
    // to that row alone. It is also passed as AddFile's third argument.
    const std::string name = "outcome" + std::to_string(++number) + ".bin";
    const std::string bytes = AddFile(name, c.size, number);
    // A null rule means the server serves the file normally; only rows that set a rule install
    // one.
    if (!c.faults.is_null()) backend_->SetFault(name, c.faults);
    MarkJournal();
    Downloader downloader;
    downloader.set_thread_num(c.threads);
    EXPECT_EQ(Run(downloader, Url(name), Target(name)), c.expected);
    EXPECT_EQ(Gets(name), c.gets);
    EXPECT_EQ(Heads(name), c.heads);
    const std::string target = Target(name);
    // A success must produce the exact bytes. Any failure, NOT_CLEARLY_RESULT included, must leave
    // nothing under the final name.
    if (c.expected == Result::SUCCESSED) {
      EXPECT_EQ(Read(target), bytes);
    } else {
      EXPECT_FALSE(Exists(target));
    }
    // The temporary file and the index are expected together: a row expects both of them or
    // neither.
    EXPECT_EQ(Exists(target + ".temp"), c.leftovers);
    EXPECT_EQ(Exists(target + ".dlindex"), c.leftovers);
  }
}

// 100 MiB is expected to split into ten slices of 10 MiB, fetched by three threads.
TEST_F(DownloadTest, HundredMegabytesInTenSlicesAtMostThreadNumAtOnce) {
  const std::string bytes = AddFile("big.bin", 100 * kMiB);
  Downloader downloader;
  downloader.set_thread_num(3);
  downloader.set_headers({{"X-Pelorin-Probe", "slices"}});
  ASSERT_EQ(Run(downloader, Url("big.bin"), Target("big.bin")), Result::SUCCESSED);
  // The option headers go with every request, the information request included.
  int with_header = 0;
  for (const nlohmann::json& entry : backend_->Requests("/files/big.bin")) {
    EXPECT_EQ(entry["headers"].value("x-pelorin-probe", ""), "slices") << entry.dump();
    ++with_header;
  }
  // Eleven requests: one HEAD for the file information plus one GET per slice, and each of them
  // carries the probe header.
  EXPECT_EQ(with_header, 11);
  EXPECT_TRUE(Read(Target("big.bin")) == bytes);
  std::vector<std::pair<int64_t, int64_t>> gets = Gets("big.bin");
  // Threads finish slices in any order, so the GETs are sorted before comparing. Slice i must
  // start at i times 10 MiB; for example, the fourth starts at 31457280.
  std::sort(gets.begin(), gets.end());
  ASSERT_EQ(gets.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(gets[i], std::make_pair(i * 10 * kMiB, 10 * kMiB));
  // Three transfers are set up before the loop begins; each later one replaces a finished one.
  std::vector<std::string> lines = log_.Lines();
  auto loop_start = std::find(lines.begin(), lines.end(), "Start downloading.\n");
  ASSERT_NE(loop_start, lines.end());
  // Exactly three transfers appear before the loop, one per thread, rather than all ten.
  EXPECT_EQ(std::count_if(lines.begin(), loop_start,
                          [](const std::string& l) { return l.find(">, Range: ") != l.npos; }),
            3);
  EXPECT_TRUE(log_.Contains("Disk cache per slice: 6990506.\n"));
  // A completed run removes its index.
  EXPECT_FALSE(Exists(Target("big.bin.dlindex")));
}

// The 4 MiB file is a single slice, logged as slice 1. The server cuts its first GET after 300000
// bytes.
TEST_F(DownloadTest, SliceCutOnceIsFetchedAgainFromItsFirstByte) {
  const std::string bytes = AddFile("cut.bin", 4 * kMiB);
  backend_->SetFault("cut.bin", {{"drop_after", 300000}});
  // The cut is lifted as soon as the downloader has seen it, before the slice is chosen again.
  log_.OnLine([this](const std::string& line) {
    // rfind with position 0 is a prefix test, so only the failure line for slice 1 clears the
    // server's rule.
    if (line.rfind("Slice<1> download failed", 0) == 0) backend_->ClearFaults();
  });
  Downloader downloader;
  ASSERT_EQ(Run(downloader, Url("cut.bin"), Target("cut.bin")), Result::SUCCESSED);
  EXPECT_EQ(Read(Target("cut.bin")), bytes);
  // Both GETs ask for the range from 0 to 4 MiB: the retry does not continue from the 300000 bytes
  // that already arrived.
  EXPECT_EQ(Gets("cut.bin"),
            (std::vector<std::pair<int64_t, int64_t>>{{0, 4 * kMiB}, {0, 4 * kMiB}}));
  EXPECT_EQ(log_.Count("Slice<1> download failed"), 1);
  EXPECT_TRUE(log_.Contains("Re-download slice<1>.\n"));
}

// The same 43-byte sentence is checked under four hash types, each against its well-known digest.
TEST_F(DownloadTest, HashTypesAgainstKnownDigests) {
  WriteContent("fox.txt", "The quick brown fox jumps over the lazy dog");
  const std::vector<std::pair<int, std::string>> digests = {
      {download::kHashTypeMd5, "9e107d9d372bb6826bd81d3542a419d6"},
      {download::kHashTypeCrc32, "414FA339"},  // compared without regard to case
      {download::kHashTypeSha1, "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
      {download::kHashTypeSha256,
       "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
  };
  for (const auto& [type, hex] : digests) {
    SCOPED_TRACE(type);
    // Each run transfers and checks the file: a target that already has the digest is kept.
    std::filesystem::remove(Host(Target("fox.txt")));
    Downloader downloader;
    downloader.set_hash(type, hex);
    EXPECT_EQ(Run(downloader, Url("fox.txt"), Target("fox.txt")), Result::SUCCESSED);
  }
  // The CRC32 line shows the computed digest logged in lower case, while the expected value was
  // given in upper case.
  EXPECT_TRUE(log_.Contains("Hash check passed.\n"));
  EXPECT_TRUE(log_.Contains("Temp file hash: 414fa339.\n"));
}

TEST_F(DownloadTest, WrongDigestFailsAndTheNextRunDownloadsAgain) {
  const std::string bytes = AddFile("digest.bin", 5 * kMiB);
  Downloader downloader;
  // A SHA-1 of all zeros cannot match the 5 MiB file, so the check must fail.
  downloader.set_hash(download::kHashTypeSha1, "0000000000000000000000000000000000000000");
  EXPECT_EQ(Run(downloader, Url("digest.bin"), Target("digest.bin")), Result::HASH_VERIFY_NOT_PASS);
  EXPECT_TRUE(log_.Contains("Hash check not pass.\n"));
  EXPECT_FALSE(Exists(Target("digest.bin")));
  // The index survives the failed check even though the target does not. That is what makes the
  // next two runs a test of what a resume reuses.
  ASSERT_TRUE(Exists(Target("digest.bin.dlindex")));

  // Bytes that failed their digest are not offered to the next run as complete: it fetches them
  // again instead of renaming the same file unchecked.
  backend_->SetFault("digest.bin", {{"corrupt_at", 12345}});
  MarkJournal();
  Downloader md5;
  md5.set_hash(download::kHashTypeMd5, "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(Run(md5, Url("digest.bin"), Target("digest.bin")), Result::HASH_VERIFY_NOT_PASS);
  // One GET means the whole file was transferred again instead of being taken from the first run's
  // temporary file.
  EXPECT_EQ(Gets("digest.bin").size(), 1u);

  backend_->ClearFaults();
  MarkJournal();
  Downloader plain;
  EXPECT_EQ(Run(plain, Url("digest.bin"), Target("digest.bin")), Result::SUCCESSED);
  // Another full GET shows that the corrupted bytes from the second run were not reused either.
  // The byte comparison below confirms it.
  EXPECT_EQ(Gets("digest.bin").size(), 1u);
  EXPECT_EQ(Read(Target("digest.bin")), bytes);
}

TEST_F(DownloadTest, CorruptedByteFailsTheContentMd5Check) {
  AddFile("md5.bin", 2 * kMiB);
  // No explicit hash is set, so the failure can come only from the Content-MD5 check, whose start
  // the log records.
  backend_->SetFault("md5.bin", {{"corrupt_at", 1000000}});
  Downloader downloader;
  downloader.set_use_content_md5(true);
  EXPECT_EQ(Run(downloader, Url("md5.bin"), Target("md5.bin")), Result::HASH_VERIFY_NOT_PASS);
  EXPECT_TRUE(log_.Contains("Start calculate temp file md5.\n"));
}

TEST_F(DownloadTest, StartRefusals) {
  AddFile("x.bin", 1000);
  struct Case {
    std::string url;
    std::string target;
    Result expected;
  };
  // A target ending in a backslash names a directory, and a '?' or a ':' after the drive letter
  // cannot appear in a Windows file name.
  const std::vector<Case> cases = {
      {"", Target("x.bin"), Result::INVALID_URL},
      {Url("x.bin"), "C:\\Downloads\\", Result::INVALID_TARGET_FILE_PATH},
      {Url("x.bin"), "C:\\Downloads\\x?.bin", Result::INVALID_TARGET_FILE_PATH},
      {Url("x.bin"), "C:\\Downloads\\a:b", Result::INVALID_TARGET_FILE_PATH},
      // Spaces pass the emptiness check and are trimmed afterwards: the request then fails.
      {"   ", Target("x.bin"), Result::FETCH_FILE_INFO_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.url);
    Downloader downloader;
    std::atomic<int> calls{0};
    // Starts at -1 so that a callback that never runs cannot look like a matching result.
    std::atomic<int> called_with{-1};
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> on_caller_thread{false};
    auto future = downloader.start(c.url, c.target, [&](Result result) {
      ++calls;
      called_with = static_cast<int>(result);
      on_caller_thread = std::this_thread::get_id() == caller;
    });
    // Even for refusals decided before any transfer, the callback must fire exactly once, carry
    // the same result as the future, and run on a thread other than the test's.
    EXPECT_EQ(Wait(future), c.expected);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(called_with.load(), static_cast<int>(c.expected));
    EXPECT_FALSE(on_caller_thread.load());
  }
}

TEST_F(DownloadTest, ExistingTargetIsReplaced) {
  const std::string bytes = AddFile("replace.bin", 300000);
  ASSERT_EQ(machine_.machine().CreateDirectories("C:\\Downloads"), 0u);
  // The old file is 999999 bytes, longer than the 300000 downloaded. Writing over it in place
  // would leave trailing 'x' bytes, and the comparison would fail.
  ASSERT_EQ(machine_.machine().WriteFile(Target("replace.bin"), std::string(999999, 'x')), 0u);
  Downloader downloader;
  ASSERT_EQ(Run(downloader, Url("replace.bin"), Target("replace.bin")), Result::SUCCESSED);
  EXPECT_EQ(Read(Target("replace.bin")), bytes);
}

// The alias only redirects. No GET reaches it, and the two 10 MiB slices of the 20 MiB file come
// from real.bin.
TEST_F(DownloadTest, RedirectedFileIsFetchedFromWhereItLives) {
  const std::string bytes = AddFile("real.bin", 20 * kMiB);
  backend_->SetFault("alias.bin", {{"redirect", "/files/real.bin"}});
  Downloader downloader;
  downloader.set_thread_num(2);
  ASSERT_EQ(Run(downloader, Url("alias.bin"), Target("alias.bin")), Result::SUCCESSED);
  EXPECT_EQ(Read(Target("alias.bin")), bytes);
  EXPECT_EQ(Gets("alias.bin").size(), 0u);
  EXPECT_EQ(Gets("real.bin").size(), 2u);
  EXPECT_TRUE(log_.Contains("Redirect URL: " + Url("real.bin") + ".\n"));
}

// Without PELORIN_CA_FILE, the loopback server's certificate is not trusted. libcurl's code 60 is
// its peer-verification failure, and no GET follows the failed information request.
TEST_F(DownloadTest, UntrustedCertificateIsRefused) {
  AddFile("tls.bin", 1000);
  ::unsetenv("PELORIN_CA_FILE");
  Downloader downloader;
  EXPECT_EQ(Run(downloader, Url("tls.bin"), Target("tls.bin")), Result::FETCH_FILE_INFO_FAILED);
  EXPECT_GE(log_.Count("curl_easy_perform failed, CURLcode: 60("), 1);
  EXPECT_EQ(Gets("tls.bin").size(), 0u);
}

// --- pause, resume, stop ----------------------------------------------------------------------

TEST_F(DownloadTest, PauseStopsAllTransferAndResumeContinues) {
  const std::string bytes = AddFile("pause.bin", 3 * kMiB);
  // The rate rule slows the server so that the transfer is still running when it is paused.
  backend_->SetFault("pause.bin", {{"rate", 2 * kMiB}});
  Downloader downloader;
  downloader.set_verbose_callback(log_.Callback());
  std::atomic<int64_t> received{0};
  std::vector<int64_t> speeds;
  std::mutex speeds_mutex;
  auto future = downloader.start(
      Url("pause.bin"), Target("pause.bin"), nullptr, [&](int64_t, int64_t now) { received = now; },
      [&](int64_t speed) {
        std::lock_guard<std::mutex> lock(speeds_mutex);
        speeds.push_back(speed);
      });
  while (received.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  downloader.pause();
  // By then the progress report reflects the pause, and the first speed report after the pause
  // (which may still count bytes from before it) has been made.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // Progress after the settle time is the baseline, and it must not grow during the next 2.1 s.
  const int64_t held = received.load();
  size_t speeds_before = 0;
  {
    std::lock_guard<std::mutex> lock(speeds_mutex);
    speeds_before = speeds.size();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(received.load(), held);
  {
    std::lock_guard<std::mutex> lock(speeds_mutex);
    ASSERT_GE(speeds.size(), speeds_before + 1);
    // There must be at least one speed report after the baseline, and every one of them must be
    // zero.
    for (size_t i = speeds_before; i < speeds.size(); ++i) EXPECT_EQ(speeds[i], 0) << i;
  }
  // Less than 3 MiB proves the pause took hold before the file was complete.
  EXPECT_LT(held, 3 * kMiB);
  // Resuming lets the same future finish with SUCCESSED and the correct bytes.
  downloader.resume();
  EXPECT_EQ(Wait(future), Result::SUCCESSED);
  EXPECT_EQ(Read(Target("pause.bin")), bytes);
}

TEST_F(DownloadTest, StopCancelsAndTheNextStartResumesCompletedSlices) {
  // The file is 30 MiB in three 10 MiB slices. Waiting for 12 MiB means the first slice is done
  // and the second is partly written.
  const std::string bytes = AddFile("stop.bin", 30 * kMiB);
  backend_->SetFault("stop.bin", {{"rate", 10 * kMiB}});
  Downloader downloader;
  downloader.set_verbose_callback(log_.Callback());
  std::atomic<int64_t> received{0};
  auto future = downloader.start(Url("stop.bin"), Target("stop.bin"), nullptr,
                                 [&](int64_t, int64_t now) { received = now; });
  // Slice 1 (10 MiB) done, slice 2 under way.
  while (received.load() < 12 * kMiB) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  downloader.stop();
  EXPECT_EQ(Wait(future), Result::CANCELED);
  EXPECT_FALSE(Exists(Target("stop.bin")));
  ASSERT_TRUE(Exists(Target("stop.bin.temp")));
  download::IndexRecord index;
  std::string error;
  ASSERT_EQ(download::DecodeIndex(Read(Target("stop.bin.dlindex")), &index, &error),
            Result::SUCCESSED)
      << error;
  ASSERT_EQ(index.slices.size(), 3u);
  // The finished first slice keeps its full 10 MiB.
  EXPECT_EQ(index.slices[0].capacity, 10 * kMiB);
  EXPECT_EQ(index.slices[1].capacity, 0);  // unfinished slices start over

  backend_->ClearFaults();
  MarkJournal();
  // The same Downloader is reused after stop, and this run loads the slices recorded in the index.
  ASSERT_EQ(Run(downloader, Url("stop.bin"), Target("stop.bin")), Result::SUCCESSED);
  EXPECT_EQ(Read(Target("stop.bin")), bytes);
  // Only slices 2 and 3 are fetched, each from its own first byte: 10 to 20 MiB and 20 to 30 MiB.
  EXPECT_EQ(Gets("stop.bin"), (std::vector<std::pair<int64_t, int64_t>>{{10 * kMiB, 10 * kMiB},
                                                                        {20 * kMiB, 10 * kMiB}}));
  EXPECT_TRUE(log_.Contains("Load exist slice success.\n"));
  EXPECT_FALSE(Exists(Target("stop.bin.dlindex")));
  EXPECT_FALSE(Exists(Target("stop.bin.temp")));
}

TEST_F(DownloadTest, UnknownSizeReportsTotalMinusOneAndADigestProvesItComplete) {
  WriteContent("stream.txt", "The quick brown fox jumps over the lazy dog");
  AddFile("stream.bin", 600 * 1024);
  // The '*' rule removes Content-Length for every file, and stream.bin is also slowed so that
  // progress reports get made.
  backend_->SetFaults(
      {{"*", {{"no_content_length", true}}}, {"stream.bin", {{"rate", 500 * 1024}}}});
  Downloader downloader;
  downloader.set_verbose_callback(log_.Callback());
  std::mutex mutex;
  std::vector<std::pair<int64_t, int64_t>> reports;
  auto future =
      downloader.start(Url("stream.bin"), Target("stream.bin"), nullptr, [&](int64_t t, int64_t r) {
        std::lock_guard<std::mutex> lock(mutex);
        reports.emplace_back(t, r);
      });
  EXPECT_EQ(Wait(future), Result::NOT_CLEARLY_RESULT);
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(reports.empty());
    // The size is unknown, so every progress report gives -1 as the total.
    for (const auto& [total, received] : reports) EXPECT_EQ(total, -1);
  }
  // The single slice is logged with end -1, meaning its range is open-ended.
  EXPECT_TRUE(log_.Contains("<0> [0~-1] (*), Disk: 0, Buffer: 0\r\n"));

  Downloader checked;
  // Under the unknown-size-only policy the MD5 is checked for this run. A matching digest turns
  // what would be NOT_CLEARLY_RESULT into SUCCESSED.
  checked.set_hash_policy(download::kHashPolicyUnknownSizeOnly);
  checked.set_hash(download::kHashTypeMd5, "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(Run(checked, Url("stream.txt"), Target("stream.txt")), Result::SUCCESSED);
  EXPECT_EQ(Read(Target("stream.txt")), "The quick brown fox jumps over the lazy dog");
}

TEST_F(DownloadTest, SecondStartWhileRunningIsRefused) {
  AddFile("busy.bin", 2 * kMiB);
  backend_->SetFault("busy.bin", {{"rate", kMiB}});
  Downloader downloader;
  auto first = downloader.start(Url("busy.bin"), Target("busy.bin"));
  // The slowed first run is still going when the second start is made. The second start is refused
  // at once, and the first run is then stopped.
  EXPECT_EQ(Wait(downloader.start(Url("busy.bin"), Target("busy.bin"))),
            Result::ALREADY_DOWNLOADING);
  downloader.stop();
  EXPECT_EQ(Wait(first), Result::CANCELED);
}

// --- resuming from an index -------------------------------------------------------------------

TEST_F(DownloadTest, IndexOfCompleteSlicesFinishesWithoutTransfer) {
  const std::string bytes = AddFile("done.bin", 25 * kMiB);
  ASSERT_EQ(machine_.machine().CreateDirectories("C:\\Downloads"), 0u);
  // The temporary file already holds all 25 MiB, and the index written next marks all three slices
  // complete.
  ASSERT_EQ(machine_.machine().WriteFile(Target("done.bin.temp"), bytes), 0u);
  download::IndexRecord index;
  index.file_size = 25 * kMiB;
  index.redirect_url = Url("done.bin");
  index.url = Url("done.bin");
  index.target_tmp_file_path = Target("done.bin.temp");
  index.update_time = 1;
  // Each slice's last value equals its span; for example, bytes 0 to 10 MiB minus one hold 10 MiB.
  // So every slice counts as finished.
  index.slices = {{1, 0, 10 * kMiB - 1, 10 * kMiB},
                  {2, 10 * kMiB, 20 * kMiB - 1, 10 * kMiB},
                  {3, 20 * kMiB, 25 * kMiB - 1, 5 * kMiB}};
  ASSERT_EQ(machine_.machine().WriteFile(Target("done.bin.dlindex"), download::EncodeIndex(index)),
            0u);
  MarkJournal();
  Downloader downloader;
  ASSERT_EQ(Run(downloader, Url("done.bin"), Target("done.bin")), Result::SUCCESSED);
  EXPECT_EQ(Read(Target("done.bin")), bytes);
  // No GET is made: the run only renames the temporary file and removes the index.
  EXPECT_EQ(Gets("done.bin").size(), 0u);
  EXPECT_TRUE(log_.Contains("All of slices have been downloaded.\n"));
  EXPECT_FALSE(Exists(Target("done.bin.dlindex")));
}

// Every index variant must be rejected, leading to a full three-slice download that ignores the
// 'z' bytes already in the temporary file.
TEST_F(DownloadTest, UnusableIndexLeadsToAFreshDownload) {
  const std::string bytes = AddFile("fresh.bin", 25 * kMiB);
  download::IndexRecord good;
  good.file_size = 25 * kMiB;
  good.redirect_url = Url("fresh.bin");
  good.url = Url("fresh.bin");
  good.target_tmp_file_path = Target("fresh.bin.temp");
  good.update_time = 1;
  good.slices = {{1, 0, 10 * kMiB - 1, 10 * kMiB},
                 {2, 10 * kMiB, 20 * kMiB - 1, 10 * kMiB},
                 {3, 20 * kMiB, 25 * kMiB - 1, 5 * kMiB}};
  struct Case {
    const char* what;
    std::function<std::string()> index;
    const char* message;  // a verbose line expected, or null
  };
  const std::string encoded = download::EncodeIndex(good);
  // Builds a generator that encodes an altered copy of the good index, so each case differs from
  // it only in the fields it changes.
  auto with = [&](std::function<void(download::IndexRecord*)> change) {
    return [=]() {
      download::IndexRecord record = good;
      change(&record);
      return download::EncodeIndex(record);
    };
  };
  const std::vector<Case> cases = {
      {"truncated", [&] { return encoded.substr(0, encoded.size() / 2); }, nullptr},
      {"bad magic", [&] { return "X" + encoded.substr(1); }, nullptr},
      {"not JSON", [&] { return std::string(download::kIndexMagic) + "{\"slices\":"; }, nullptr},
      {"file size changed", with([](download::IndexRecord* r) {
         // The index records 30 MiB while the server holds 25 MiB, hence the logged 31457280 ->
         // 26214400.
         r->file_size = 30 * kMiB;
         r->slices[2].end = 30 * kMiB - 1;
       }),
       "File size has changed, tmp file expired: 31457280 -> 26214400.\n"},
      {"other url", with([](download::IndexRecord* r) { r->url += "?v=2"; }), nullptr},
      {"other temporary file", with([&](download::IndexRecord* r) {
         r->target_tmp_file_path = "C:\\Windows\\System32\\victim.dll";
       }),
       nullptr},
  };
  // What an altered index might point at instead of the download's own temporary file.
  const std::string victim(25 * kMiB, 'v');
  ASSERT_EQ(machine_.machine().CreateDirectories("C:\\Windows\\System32"), 0u);
  ASSERT_EQ(machine_.machine().WriteFile("C:\\Windows\\System32\\victim.dll", victim), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The files are recreated for each case because the previous successful run replaced the
    // temporary file and removed the index.
    ASSERT_EQ(machine_.machine().CreateDirectories("C:\\Downloads"), 0u);
    // A temporary file full of the wrong bytes: a resume would keep them.
    ASSERT_EQ(machine_.machine().WriteFile(Target("fresh.bin.temp"), std::string(25 * kMiB, 'z')),
              0u);
    ASSERT_EQ(machine_.machine().WriteFile(Target("fresh.bin.dlindex"), c.index()), 0u);
    MarkJournal();
    Downloader downloader;
    downloader.set_thread_num(3);
    ASSERT_EQ(Run(downloader, Url("fresh.bin"), Target("fresh.bin")), Result::SUCCESSED);
    // EXPECT_TRUE keeps a mismatch from printing both 25 MiB strings.
    EXPECT_TRUE(Read(Target("fresh.bin")) == bytes);
    EXPECT_EQ(Gets("fresh.bin").size(), 3u);
    if (c.message != nullptr) {
      EXPECT_TRUE(log_.Contains(c.message));
    }
    // Whatever the reason for rejecting the index, the resume path must never be taken.
    EXPECT_FALSE(log_.Contains("Load exist slice success.\n"));
  }
  // The file that the altered index named is unchanged after all six runs.
  EXPECT_TRUE(Read("C:\\Windows\\System32\\victim.dll") == victim);
}

TEST_F(DownloadTest, FileChangedOnTheServerRestartsFromZero) {
  // First a 30 MiB version is downloaded and stopped after 11 MiB; after that, the server holds a
  // 21 MiB file instead.
  AddFile("change.bin", 30 * kMiB, 1);
  backend_->SetFault("change.bin", {{"rate", 30 * kMiB}});
  Downloader downloader;
  downloader.set_verbose_callback(log_.Callback());
  std::atomic<int64_t> received{0};
  auto future = downloader.start(Url("change.bin"), Target("change.bin"), nullptr,
                                 [&](int64_t, int64_t now) { received = now; });
  while (received.load() < 11 * kMiB) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  downloader.stop();
  ASSERT_EQ(Wait(future), Result::CANCELED);

  backend_->ClearFaults();
  const std::string bytes = AddFile("change.bin", 21 * kMiB, 2);
  MarkJournal();
  // The stopped run's index records 31457280 bytes while the server now reports 22020096, so the
  // index is discarded.
  ASSERT_EQ(Run(downloader, Url("change.bin"), Target("change.bin")), Result::SUCCESSED);
  EXPECT_TRUE(Read(Target("change.bin")) == bytes);
  EXPECT_TRUE(log_.Contains("File size has changed, tmp file expired: 31457280 -> 22020096.\n"));
  std::vector<std::pair<int64_t, int64_t>> gets = Gets("change.bin");
  // All three slices of the new size are fetched from scratch: 10 MiB, 10 MiB and 1 MiB.
  std::sort(gets.begin(), gets.end());
  EXPECT_EQ(gets, (std::vector<std::pair<int64_t, int64_t>>{
                      {0, 10 * kMiB}, {10 * kMiB, 10 * kMiB}, {20 * kMiB, kMiB}}));
}

}  // namespace
}  // namespace download_test
