// The crash logger: a trace of every C++ exception at the moment it is thrown, caught or not, and
// of a fatal signal in a real installer process, with the log whole afterwards.
#include "platform/crash_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/crash_logger.h"
#include "common/logger.h"
#include "platform/current_machine.h"
#include "support/test_machine.h"
#include "support/test_util.h"

namespace {

using ::testing::HasSubstr;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ReadLog(const std::string& path) {
  std::string text;
  platform::Current().ReadFile(path, &text);
  return text;
}

constexpr char kCppLine[] =
    "ExceptionHandler: Crash!!!, exception code: 3765269347, exception "
    "address: 0x";

TEST(CrashLogger, EveryThrowIsLoggedBeforeItIsCaughtAndNothingElseChanges) {
  pelorin_test::TestMachine machine;
  Logger::Instance().Start("pelorin_install");
  InstallCrashLogger();

  // Thrown by header code compiled into the installer, and inside the C++ library itself.
  bool caught_json = false;
  try {
    nlohmann::json parsed = nlohmann::json::parse("{oops");
    ADD_FAILURE() << parsed.dump();
  } catch (const nlohmann::json::parse_error&) {
    caught_json = true;
  }
  bool caught_library = false;
  try {
    (void)std::vector<int>().at(3);
  } catch (const std::out_of_range&) {
    caught_library = true;
  }
  // A rethrow is a second raise, as Windows sees it.
  try {
    try {
      throw std::runtime_error("inner");
    } catch (...) {
      throw;
    }
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "inner");
  }
  platform::SetThrowObserver(nullptr);
  try {
    throw 1;
  } catch (int) {
  }

  const std::string path = Logger::Instance().path();
  Logger::Instance().Stop();
  EXPECT_TRUE(caught_json);
  EXPECT_TRUE(caught_library);
  const std::string log = ReadLog(path);
  EXPECT_EQ(pelorin_test::CountOf(log, kCppLine), 4) << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(std::string(R"(\] )") + kCppLine + "[0-9a-f]+\n")))
      << log;
}

TEST(CrashLogger, AFatalSignalInAnInstallerProcessLeavesItsLineAndAWholeLog) {
  struct Case {
    const char* fault;
    int signal;
    const char* code;
  } cases[] = {
      {"segv", SIGSEGV, "3221225477"},  // access violation
      {"fpe", SIGFPE, "3221225620"},    // integer division by zero
      {"abort", SIGABRT, "1073741845"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    pelorin_test::TestMachine machine;
    const std::string child = std::string(PELORIN_BIN_DIR) + "/pelorin-crash-child";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      execl(child.c_str(), child.c_str(), c.fault, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The signal still ended the process the default way.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);

    const std::string log =
        ReadLog(*platform::Current().KnownFolderPath(platform::KnownFolder::kTemp) +
                "\\Veltrix\\Pelorin\\pelorin_install.log");
    EXPECT_GE(pelorin_test::CountOf(log, kCppLine), 1) << log;  // the JSON error at least, caught
    EXPECT_THAT(log, HasSubstr("caught: 101"));
    EXPECT_THAT(log, HasSubstr("about to fault: " + std::string(c.fault)));
    const std::string signal_line = std::string("ExceptionHandler: Crash!!!, exception code: ") +
                                    c.code + ", exception address: 0x";
    EXPECT_EQ(pelorin_test::CountOf(log, signal_line), 1) << log;
    // Whole afterwards: every line is a logger line (time stamp, function, text) or a banner,
    // and the crash line comes after everything the process had logged.
    const std::regex logger_line(R"(\[\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\] \S+: .*)");
    std::vector<std::string> lines = Lines(log);
    for (const std::string& line : lines) {
      if (line.empty() || line.find_first_not_of('=') == std::string::npos) continue;
      if (line.ends_with("log start")) continue;
      EXPECT_TRUE(std::regex_match(line, logger_line)) << line;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), HasSubstr(signal_line));
  }
}

}  // namespace
