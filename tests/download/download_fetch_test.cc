// pelorin-fetch as a person meets it: why a download failed, what --help says, which targets it
// refuses, and what Ctrl-C keeps.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "download/index_file.h"
#include "download_fixture.h"

// The POSIX process environment, read below to build a copy that lacks one variable.
extern char** environ;

namespace download_test {
namespace {

struct FetchRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class FetchTest : public DownloadTest {
 protected:
  // Runs pelorin-fetch to completion with stdout and stderr captured in files under the machine
  // root. exit_code stays -1 if the process never started.
  FetchRun Fetch(const std::vector<std::string>& args,
                 const std::vector<std::string>* env = nullptr) {
    const std::string out = machine_.root() + "/fetch.out";
    const std::string err = machine_.root() + "/fetch.err";
    pid_t pid = StartFetch(args, out, err, env);
    FetchRun run;
    if (pid <= 0) {
      ADD_FAILURE() << "pelorin-fetch did not start";
      return run;
    }
    run.exit_code = WaitExitCode(pid);
    run.out = ReadHostFile(out);
    run.err = ReadHostFile(err);
    return run;
  }
};

TEST_F(FetchTest, FailureNamesItsCause) {
  AddFile("there.bin", 1000);
  std::vector<std::string> without_ca;
  for (char** e = environ; *e != nullptr; ++e) {
    // 16 is the length of "PELORIN_CA_FILE=", so only that variable is left out.
    if (std::strncmp(*e, "PELORIN_CA_FILE=", 16) != 0) without_ca.push_back(*e);
  }
  struct Case {
    const char* name;
    std::string url;
    const std::vector<std::string>* env;
    const char* cause;
  };
  // Port 1 on loopback refuses the connection. Each failure must exit with 31, print only the
  // result name on stdout, and name its cause on stderr.
  const std::vector<Case> cases = {
      {"refused connection", "https://127.0.0.1:1/files/there.bin", nullptr,
       "FETCH_FILE_INFO_FAILED: Couldn't connect to server"},
      {"missing file", Url("missing.bin"), nullptr, "FETCH_FILE_INFO_FAILED: HTTP status 404"},
      {"untrusted certificate", Url("there.bin"), &without_ca, "PELORIN_CA_FILE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FetchRun run = Fetch({c.url, Target("there.bin")}, c.env);
    EXPECT_EQ(run.exit_code, 31);
    EXPECT_EQ(run.out, "FETCH_FILE_INFO_FAILED\n");
    EXPECT_NE(run.err.find(c.cause), std::string::npos) << run.err;
  }
}

TEST_F(FetchTest, HelpListsOptionsAndExitCodes) {
  FetchRun run = Fetch({"--help"});
  EXPECT_EQ(run.exit_code, 0);
  // "--hash " with its trailing space cannot be matched by "--hash-type". The numbered lines check
  // that the exit codes are listed next to their result names.
  for (const char* text :
       {"--threads", "--hash-type", "--hash ", "--slice-save-policy", "--verbose", " 0 SUCCESSED",
        "12 CANCELED", "31 FETCH_FILE_INFO_FAILED", "33 NOT_CLEARLY_RESULT", "64 usage error"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
  }
}

TEST_F(FetchTest, DirectoryTargetIsRefused) {
  AddFile("x.bin", 1000);
  const std::string dir = machine_.root() + "/into";
  std::filesystem::create_directories(dir);
  // A trailing slash names a directory. The run must exit with 4 and create nothing beside the
  // directory or inside it.
  FetchRun run = Fetch({Url("x.bin"), dir + "/"});
  EXPECT_EQ(run.exit_code, 4);
  EXPECT_EQ(run.out, "INVALID_TARGET_FILE_PATH\n");
  EXPECT_NE(run.err.find("TARGET must name a file"), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir + ".temp"));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(FetchTest, WrongDigestIsExplainedAndNotKeptForAResume) {
  AddFile("digest.bin", 1000);
  const std::string target = Target("digest.bin");
  FetchRun run = Fetch({Url("digest.bin"), target, "--hash-type", "md5", "--hash",
                        "00000000000000000000000000000000"});
  EXPECT_EQ(run.exit_code, 29);
  EXPECT_EQ(run.out, "HASH_VERIFY_NOT_PASS\n");
  EXPECT_NE(run.err.find("digest differs from --hash"), std::string::npos) << run.err;
  // The library keeps the index after a failed digest, but the tool removes the target, the
  // temporary file and the index alike.
  for (const char* suffix : {"", ".temp", ".dlindex"}) {
    EXPECT_FALSE(Exists(target + suffix)) << suffix;
  }
}

TEST_F(FetchTest, HashOptionsNameWhatIsMissing) {
  const std::string target = Target("any.bin");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Each incomplete hash option is a usage error with exit code 64, and its message names the
  // missing piece.
  const std::vector<Case> cases = {
      {{Url("any.bin"), target, "--hash", "abc"}, "--hash needs --hash-type"},
      {{Url("any.bin"), target, "--hash-type", "md5"}, "--hash-type needs --hash HEX"},
      {{Url("any.bin"), target, "--hash-type", "md5", "--hash", ""}, "--hash wants the expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FetchRun run = Fetch(c.args);
    EXPECT_EQ(run.exit_code, 64);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

TEST_F(FetchTest, CtrlCKeepsWhatHasArrivedAndTheRerunContinues) {
  const int64_t size = 8 * kMiB;
  const std::string bytes = AddFile("keep.bin", size);
  backend_->SetFault("keep.bin", {{"rate", kMiB}});
  const std::string target = Target("keep.bin");
  // The 8 MiB file is slowed by the rate rule and interrupted with SIGINT after 2.5 s.
  pid_t pid = StartFetch({Url("keep.bin"), target}, machine_.root() + "/keep.out");
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  kill(pid, SIGINT);
  EXPECT_EQ(WaitExitCode(pid, std::chrono::seconds(10)), 12);  // CANCELED
  download::IndexRecord index;
  std::string error;
  ASSERT_EQ(download::DecodeIndex(Read(target + ".dlindex"), &index, &error),
            download::Result::SUCCESSED)
      << error;
  // The file is one slice, and the interrupted run leaves it with a partial capacity strictly
  // between 0 and 8 MiB.
  ASSERT_EQ(index.slices.size(), 1u);
  const int64_t kept = index.slices[0].capacity;
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, size);

  backend_->ClearFaults();
  MarkJournal();
  FetchRun run = Fetch({Url("keep.bin"), target});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_TRUE(Read(target) == bytes);
  // Unlike Downloader::stop, which resets unfinished slices, the rerun asks only for the missing
  // tail. For example, with 2.5 MiB kept, the one GET starts there and covers 5.5 MiB.
  EXPECT_EQ(Gets("keep.bin"), (std::vector<std::pair<int64_t, int64_t>>{{kept, size - kept}}));
}

TEST_F(FetchTest, CtrlCEndsARunWaitingOnASilentServer) {
  AddFile("silent.bin", 1000);
  backend_->SetFault("silent.bin", {{"stall", true}});
  pid_t pid = StartFetch({Url("silent.bin"), Target("silent.bin")}, machine_.root() + "/s.out");
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  kill(pid, SIGINT);
  // A server that never answers must not keep SIGINT from ending the run, with the CANCELED exit
  // code, within 5 s.
  EXPECT_EQ(WaitExitCode(pid, std::chrono::seconds(5)), 12);
}

}  // namespace
}  // namespace download_test
