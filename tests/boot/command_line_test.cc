// What a person typing at a shell sees from the installer and the tools: help texts, the
// installer's closing lines on a terminal (and nothing new without one), the arguments a tool
// misses. Each case runs the real program.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/global_config.h"
#include "platform/current_machine.h"
#include "support/child_process.h"
#include "support/test_machine.h"

namespace {

const std::string kBin = PELORIN_BIN_DIR;
const std::string kInstallerExe = kBin + "/PelorinInstaller.exe";
const std::string kSummary = "PelorinInstaller.exe: result code ";
const std::string kNothingInstalled =
    "PelorinInstaller.exe: nothing installed, the window could not open (exit code 102)";

// The host path of the installer's log in the current machine.
std::string LogHostPath() {
  platform::Machine& machine = platform::Current();
  auto temp = machine.KnownFolderPath(platform::KnownFolder::kTemp);
  return machine.ToHostPath(*temp + "\\Veltrix\\Pelorin\\pelorin_install.log").value();
}

TEST(CommandLineTest, ProgramsAnswerAPersonAtAShell) {
  pelorin_test::TestMachine machine;
  const std::string log = LogHostPath();
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    bool terminal;
    int exit_code;
    std::vector<std::string> shown;
    std::vector<std::string> not_shown;
  } cases[] = {
      // With no display the window front-end stops before installing anything (exit code 102);
      // the untouched result code 0 must not be shown as if the install had succeeded.
      {kInstallerExe, {}, true, 102, {kNothingInstalled, "log: " + log}, {kSummary}},
      {kInstallerExe, {}, false, 102, {}, {kNothingInstalled, kSummary, "log:"}},
      {kInstallerExe, {"--mode", "0"}, true, 102, {kNothingInstalled, "Run with --mode 2"}, {}},
      // /S outranks --mode, so the hint must not just repeat --mode 2.
      {kInstallerExe,
       {"--mode", "2", "/S"},
       false,
       102,
       {"Run without /S and with --mode 2"},
       {"Run with --mode 2"}},
      {kInstallerExe, {"--help"}, false, 0, {"usage: PelorinInstaller.exe", "/S"}, {kSummary}},
      {kInstallerExe, {"/?"}, false, 0, {"usage: PelorinInstaller.exe"}, {}},
      {kBin + "/pelorin-reg", {"--help"}, false, 0, {"QUERY KeyName", "PELORIN_MACHINE"}, {}},
      {kBin + "/pelorin-reg", {"/?"}, false, 0, {"PELORIN_MACHINE"}, {}},
      {kBin + "/pelorin-reg", {"query", "--help"}, false, 0, {"EXPORT KeyName"}, {}},
      {kBin + "/pelorin-pack", {"--config", "a.json"}, false, 2, {"missing --out", "usage:"}, {}},
      {kBin + "/pelorin-pack", {"--out", "b.exe"}, false, 2, {"missing --config"}, {}},
      {kBin + "/pelorin-pack",
       {"--out", "b.exe", "--config"},
       false,
       2,
       {"--config needs a value"},
       {"missing"}},
      {kBin + "/pelorin-pack",
       {"--config", "a.json", "--out"},
       false,
       2,
       {"--out needs a value"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + testing::PrintToString(c.arguments) +
                 (c.terminal ? " on a terminal" : ""));
    pelorin_test::RunResult run = c.terminal ? pelorin_test::RunOnTerminal(c.program, c.arguments)
                                             : pelorin_test::Run(c.program, c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    for (const std::string& text : c.shown)
      EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << run.output;
    for (const std::string& text : c.not_shown)
      EXPECT_EQ(run.output.find(text), std::string::npos) << text << "\n" << run.output;
  }
}

// The help is built from the same table the parser is declared from, so an option added there
// cannot be missing from it.
TEST(CommandLineTest, HelpListsEveryOptionTheInstallerParses) {
  pelorin_test::TestMachine machine;
  pelorin_test::RunResult run = pelorin_test::Run(kInstallerExe, {"--help"});
  ASSERT_EQ(run.exit_code, 0);
  ASSERT_FALSE(GlobalConfig::Options().empty());
  for (const InstallerOption& option : GlobalConfig::Options()) {
    EXPECT_NE(run.output.find("--" + std::string(option.name) + " "), std::string::npos)
        << option.name;
    GlobalConfig config({"PelorinInstaller.exe", std::string("--") + option.name, "7"});
    EXPECT_TRUE(config.options().Has(option.name)) << option.name;
  }
  // A broken machine.json stops every program, but not the help.
  std::ofstream(machine.root() + "/machine.json") << "{";
  EXPECT_NE(pelorin_test::Run(kInstallerExe, {}).exit_code, 0);
  pelorin_test::RunResult help = pelorin_test::Run(kInstallerExe, {"--help"});
  EXPECT_EQ(help.exit_code, 0) << help.output;
  EXPECT_EQ(help.output, run.output);
}

// A machine without the system drive (or whose user folders cannot be made there) cannot work:
// the program stops before anything else with one line that names the file.
TEST(CommandLineTest, MachineWithoutTheSystemDriveStopsWithOneLine) {
  struct Case {
    const char* name;
    const char* json;
    std::string fault;
  };
  const Case cases[] = {
      {"no drive C:", R"({"user": "alice", "drives": {"D": {"path": "drives/d"}}})",
       "drives: no drive C:"},
      {"C: under a file", R"({"drives": {"C": {"path": "/dev/null/c"}}})", "drives.C:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pelorin_test::TestMachine machine;
    std::ofstream(machine.root() + "/machine.json", std::ios::trunc) << c.json;
    pelorin_test::RunResult run = pelorin_test::Run(kInstallerExe, {"--mode", "2"});
    EXPECT_NE(run.exit_code, 0);
    const std::string prefix = machine.root() + "/machine.json: ";
    EXPECT_EQ(run.output.rfind(prefix, 0), 0u) << run.output;
    EXPECT_NE(run.output.find(c.fault), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
  }
}

}  // namespace
