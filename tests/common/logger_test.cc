/*
 * Tests the logger on a TestMachine. Start opens a log named after its argument in the temp
 * folder's Veltrix\Pelorin directory and brackets each run with blank lines, a 65-character rule,
 * and start and end banners. Each LOG call writes a timestamp, a short function name and the
 * formatted text, and nothing is written before Start or after Stop. The tests check order across
 * threads, whole lines from two forked processes appending to one file, and recovery when a file
 * sits where the log directory belongs. They also check how ShortFunctionName trims compiler
 * signatures.
 */
#include "common/logger.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/current_machine.h"
#include "support/test_machine.h"

namespace {

// Reads the singleton's current log file. The result of ReadFile is ignored, so a missing file
// gives an empty string.
std::string ReadLog() {
  std::string data;
  platform::Current().ReadFile(Logger::Instance().path(), &data);
  return data;
}

// Splits the text on newlines. A final newline adds no empty entry, but blank lines inside do:
// "\n\nA\n" gives "", "", "A".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A named function, so the function field of the log line can be checked as LogFromHelper.
void LogFromHelper(int n) { LOG("helper says {}", n); }

// Matches the bracketed timestamp: a three-letter weekday and month, the day padded to two
// characters with a space, hh:mm:ss, and a four-digit year.
const std::string kTime = R"(\[\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\])";

TEST(LoggerTest, BannersAndLineFormat) {
  pelorin_test::TestMachine machine;
  LOG("dropped: not started");
  Logger::Instance().Start("pelorin_install");
  EXPECT_EQ(Logger::Instance().path(),
            *machine.machine().KnownFolderPath(platform::KnownFolder::kTemp) +
                "\\Veltrix\\Pelorin\\pelorin_install.log");
  LogFromHelper(7);
  Logger::Instance().Stop();
  LOG("dropped: stopped");

  std::string rule(65, '=');
  // regex_match must cover the whole file, so both dropped lines have to be absent. Banner lines
  // carry two spaces after the time, where a function line has one space and a name.
  std::regex expected("\n\n" + rule + "\n" + kTime + "  log start\n" + kTime +
                      " LogFromHelper: helper says 7\n" + kTime + "  log end\n" + rule + "\n");
  std::string log = ReadLog();
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST(LoggerTest, SecondRunAppendsAfterFirstEndBanner) {
  pelorin_test::TestMachine machine;
  for (int run = 0; run < 2; ++run) {
    Logger::Instance().Start("twice");
    LOG("run {}", run);
    Logger::Instance().Stop();
  }
  std::vector<std::string> lines = Lines(ReadLog());
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_NE(lines[4].find("run 0"), std::string::npos);
  EXPECT_NE(lines[5].find("log end"), std::string::npos);
  EXPECT_EQ(lines[6], std::string(65, '='));
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], "");
  EXPECT_EQ(lines[9], std::string(65, '='));
  EXPECT_NE(lines[10].find("log start"), std::string::npos);
  EXPECT_NE(lines[11].find("run 1"), std::string::npos);
}

// Lines of several threads never interleave, each thread's lines keep their order, and every
// line queued before Stop is written before the end banner.
TEST(LoggerTest, ThreadsKeepOrderAndNothingIsLostAtStop) {
  pelorin_test::TestMachine machine;
  Logger::Instance().Start("threads");
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) LOG("thread {} line {}", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  Logger::Instance().Stop();

  std::vector<std::string> lines = Lines(ReadLog());
  // Four header lines (two blanks, a rule, the start banner), then 2000 messages, then the end
  // banner and the rule.
  ASSERT_EQ(lines.size(), 4u + kThreads * kLines + 2u);
  // Holds the index each thread's next line must carry, so any reordering within a thread is
  // caught.
  std::vector<int> next(kThreads, 0);
  std::regex pattern(kTime + R"( .+: thread (\d) line (\d+))");
  for (size_t i = 4; i < lines.size() - 2; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, pattern)) << lines[i];
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << lines[i];
  }
  EXPECT_NE(lines[lines.size() - 2].find("log end"), std::string::npos);
}

// Two installers logging into one file at once: every line of both arrives whole.
TEST(LoggerTest, TwoProcessesAppendingKeepEveryLineIntact) {
  pelorin_test::TestMachine machine;
  constexpr int kLines = 20000;
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child uses its own Logger instead of the singleton, so two independent writers open
      // the same shared.log.
      Logger logger;
      logger.Start("shared");
      for (int i = 0; i < kLines; ++i) {
        logger.Log(std::source_location::current(), "writer {} line {}", writer, i);
        // Paced like a working installer, so the writer appends a line or a few at a time.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      logger.Stop();
      // _exit skips atexit handlers and static destructors, so the child's copy of the test
      // framework never reports anything.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child that crashed or failed exits abnormally or with a nonzero status, and the test fails
    // here.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const std::string path = *machine.machine().KnownFolderPath(platform::KnownFolder::kTemp) +
                           "\\Veltrix\\Pelorin\\shared.log";
  std::string log;
  ASSERT_EQ(machine.machine().ReadFile(path, &log), 0u);
  std::regex pattern(kTime + R"( .+: writer (\d) line (\d+))");
  std::vector<int> next(2, 0);
  int torn = 0;
  for (const std::string& line : Lines(log)) {
    if (line.find("writer") == std::string::npos) continue;  // banners
    std::smatch m;
    // A line that mentions "writer" but does not match the full pattern was torn or merged with
    // another line.
    if (!std::regex_match(line, m, pattern)) {
      ++torn;
      continue;
    }
    int writer = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[writer]++);
    // Stops at the first ordering error instead of reporting up to 40000 of them.
    if (HasFailure()) break;
  }
  EXPECT_EQ(torn, 0);
  // Both counters reaching 20000 shows that no line from either writer was lost.
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
}

TEST(LoggerTest, FileInPlaceOfTheDirectoryIsReplaced) {
  pelorin_test::TestMachine machine;
  platform::Machine& m = machine.machine();
  std::string veltrix = *m.KnownFolderPath(platform::KnownFolder::kTemp) + "\\Veltrix";
  ASSERT_EQ(m.CreateDirectories(veltrix), 0u);
  // A plain file named Pelorin occupies the path where the log directory has to go.
  ASSERT_EQ(m.WriteFile(veltrix + "\\Pelorin", "not a directory"), 0u);

  Logger::Instance().Start("pelorin_install");
  LOG("written");
  Logger::Instance().Stop();
  // Start replaced the file with a directory, and the message reached the log.
  EXPECT_TRUE(m.GetAttributes(veltrix + "\\Pelorin") & platform::kFileAttributeDirectory);
  EXPECT_NE(ReadLog().find("written"), std::string::npos);
}

TEST(LoggerTest, ShortFunctionNames) {
  struct Case {
    const char* signature;
    const char* name;
  } cases[] = {
      {"int main()", "main"},
      {"ns::A::A()", "ns::A::A"},
      {"void ns::A::f(T) const [with T = int]", "ns::A::f"},
      {"static std::map<int, std::__cxx11::basic_string<char> > ns::A::g(int)", "ns::A::g"},
      {"bool ns::A::operator()(int)", "ns::A::operator()"},
      {"void {anonymous}::h()", "h"},
      {"void (anonymous namespace)::h(int)", "h"},
      {"main()::<lambda(int)>", "main"},
      {"void GlobalConfig::Init(const ProductPaths&)", "GlobalConfig::Init"},
  };
  // The expected names show the trimming. Return types, static, parameter lists and template notes
  // are removed. Both spellings of the anonymous namespace are dropped. operator() keeps its
  // parentheses, and a lambda reports its enclosing function.
  for (const Case& c : cases) {
    EXPECT_EQ(Logger::ShortFunctionName(c.signature), c.name) << c.signature;
  }
}

}  // namespace
