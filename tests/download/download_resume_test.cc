// Resume for real: pelorin-fetch killed with SIGKILL after it wrote its first index, then run
// again to the end.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "download/index_file.h"
#include "download_fixture.h"

namespace download_test {
namespace {

TEST_F(DownloadTest, KilledProcessResumesFromItsIndex) {
  const int64_t size = 64 * kMiB;
  const std::string bytes = AddFile("kill.bin", size);
  // Slow enough that the first index (written after ten seconds) finds every running slice
  // part-way.
  backend_->SetFault("kill.bin", {{"rate", 700 * 1024}});
  const std::string target = Target("kill.bin");
  const std::string out = machine_.root() + "/fetch.out";

  pid_t pid = StartFetch({Url("kill.bin"), target, "--threads", "4"}, out);
  ASSERT_GT(pid, 0);
  const std::string index_host = Host(target + ".dlindex");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(index_host) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  EXPECT_EQ(WaitExitCode(pid), 128 + SIGKILL);
  ASSERT_TRUE(std::filesystem::exists(index_host)) << "no index within a minute";

  download::IndexRecord index;
  std::string error;
  ASSERT_EQ(download::DecodeIndex(Read(target + ".dlindex"), &index, &error),
            download::Result::SUCCESSED)
      << error;
  // Every byte the index calls written is in the temporary file, and right.
  const std::string temp = Read(target + ".temp");
  ASSERT_EQ(temp.size(), bytes.size());
  int64_t recorded = 0;
  for (const download::IndexSlice& slice : index.slices) {
    recorded += slice.capacity;
    EXPECT_TRUE(temp.compare(slice.begin, slice.capacity, bytes, slice.begin, slice.capacity) == 0)
        << "slice " << slice.index;
  }
  EXPECT_GT(recorded, 0);
  EXPECT_LT(recorded, size);

  backend_->ClearFaults();
  MarkJournal();
  pid = StartFetch({Url("kill.bin"), target, "--threads", "4"}, out);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExitCode(pid), 0);
  std::ifstream printed(out);
  std::string name;
  std::getline(printed, name);
  EXPECT_EQ(name, "SUCCESSED");
  EXPECT_TRUE(Read(target) == bytes);
  int64_t sent = 0;
  for (const auto& [first, length] : Gets("kill.bin")) sent += length;
  EXPECT_GT(sent, 0);
  EXPECT_LE(sent, size - recorded);
  EXPECT_FALSE(Exists(target + ".dlindex"));
  EXPECT_FALSE(Exists(target + ".temp"));
}

}  // namespace
}  // namespace download_test
