/*
 * Tests the sys utils functions on a TestMachine, a Windows-style machine backed by the POSIX
 * host. The areas covered are command-line quoting, launching and waiting on programs with
 * cancellation, finding a process by name, registry marks and durations, GUID text, locale text,
 * writing embedded resources to files, deleting registry trees, and folder lookups. The UtilsTest
 * fixture gives each test a fresh machine and initialises ProductPaths for "Pelorin".
 * LocaleMachine and NoResourceMachine wrap that machine through ScopedMachine, which changes one
 * answer for the rest of a test.
 */
#include "sys/utils.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "common/product_paths.h"
#include "common/registry.h"
#include "platform/current_machine.h"
#include "platform/machine_wrapper.h"
#include "platform/text.h"
#include "support/test_machine.h"

namespace {

using platform::Hive;

// Members are built before the constructor body runs, so machine_ already exists when ProductPaths
// is initialised.
class UtilsTest : public ::testing::Test {
 protected:
  UtilsTest() { ProductPaths::Instance().Init("Pelorin"); }
  // Maps the "opener" to /bin/true, so opening a plain document starts a program that exits 0.
  pelorin_test::TestMachine machine_{{{"opener", "/bin/true"}}};
};

// Options come from a std::map, so they appear in key order, not in the order written:
// "pseudo-protocol" comes before "silent".
TEST(CommandLineTest, QuotingAndOrder) {
  struct Case {
    std::map<std::string, std::string> options;
    std::string line;
  } cases[] = {
      {{}, ""},
      {{{"silent", ""}, {"pseudo-protocol", "x"}}, R"(--pseudo-protocol "x" --silent "" )"},
      {{{"path", R"(C:\a b\)"}}, R"(--path "C:\\a b\\" )"},
      {{{"say", R"(he said "hi")"}}, R"(--say "he said \"hi\"" )"},
      {{{"mix", R"(\")"}}, R"(--mix "\\\"" )"},
      {{{"zh", "中文"}}, "--zh \"中文\" "},
  };
  // Each option becomes --name, a space, the quoted value and a trailing space, and an empty map
  // gives an empty line. In these cases every backslash is doubled and an embedded quote becomes
  // \", so the value \" comes out as "\\\"".
  for (const Case& c : cases) EXPECT_EQ(utils::BuildCommandLine(c.options), c.line) << c.line;
  // An empty argument still yields a pair of quotes followed by the separating space.
  EXPECT_EQ(utils::QuoteArgument(""), "\"\" ");
}

TEST_F(UtilsTest, ShellOpen) {
  // Through the machine's command-line splitting: the escaped quotes reach the program intact.
  EXPECT_EQ(utils::ShellOpen("Z:\\bin\\sh", "-c \"exit 7\"", true, ""), 7u);
  // Without waiting, the answer is 0 once the program has started, not its exit code.
  EXPECT_EQ(utils::ShellOpen("Z:\\bin\\sh", "-c \"exit 7\"", false, ""), 0u);
  ASSERT_EQ(machine_.machine().WriteFile("C:\\readme.txt", "a document"), 0u);
  EXPECT_EQ(utils::ShellOpen("C:\\readme.txt", "", true, ""), 0u);  // goes to the opener
  // A path that does not exist gives kErrorFileNotFound rather than an exit code.
  EXPECT_EQ(utils::ShellOpen("C:\\missing.exe", "", true, ""), platform::kErrorFileNotFound);

  // A wait without limit still ends when the caller cancels it, and the program goes with it; a
  // program that ends first is not affected by a cancel that never comes.
  const auto begin = std::chrono::steady_clock::now();
  // Used as the cancel predicate; it turns true 200 ms after the wait begins.
  auto after_200ms = [&] {
    return std::chrono::steady_clock::now() - begin > std::chrono::milliseconds(200);
  };
  // exec: the waited program is the sleep itself; a forked grandchild would outlive the cancel,
  // which ends only the program waited for, as TerminateProcess does.
  EXPECT_EQ(utils::ShellOpen("Z:\\bin\\sh", "-c \"exec sleep 600\"", true, "",
                             platform::kWaitForever, after_200ms),
            platform::kErrorCancelled);
  // 60 s is far below the 600 s sleep, so passing shows that the cancel ended the wait, not the
  // program itself.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
  // 0 means no process named sleep is left, so the cancel also ended the waited program.
  EXPECT_EQ(utils::FindProcessId("sleep"), 0u);
  // A predicate that never turns true leaves the program's exit code, 7, as the answer.
  EXPECT_EQ(utils::ShellOpen("Z:\\bin\\sh", "-c \"exit 7\"", true, "", platform::kWaitForever,
                             [] { return false; }),
            7u);
}

// Copies the host's sleep binary to a mixed-case drive path and starts it with "30". It then looks
// it up by the lower-case name, which only works if the lookup ignores case.
TEST_F(UtilsTest, FindProcessIdIgnoresCase) {
  platform::Machine& m = machine_.machine();
  std::string sleep;
  ASSERT_EQ(m.ReadFile("Z:\\bin\\sleep", &sleep), 0u);
  ASSERT_EQ(m.WriteFile("C:\\PelorinStore.exe", sleep), 0u);
  std::string host = machine_.HostPath("C:\\PelorinStore.exe");
  // The chmod to 0755 on the host copy must succeed before the program can be launched.
  ASSERT_EQ(chmod(host.c_str(), 0755), 0);
  // Before launch, 0 is the answer for a name with no running process.
  EXPECT_EQ(utils::FindProcessId("pelorinstore.exe"), 0u);
  ASSERT_EQ(utils::ShellOpen("C:\\PelorinStore.exe", "30", false, ""), 0u);
  uint32_t pid = 0;
  // Up to 200 polls 10 ms apart give the process about 2 s to appear.
  for (int i = 0; i < 200 && pid == 0; ++i) {
    pid = utils::FindProcessId("pelorinstore.exe");
    if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(pid, 0u);
  // SIGKILL ends the 30-second sleeper so that it does not outlive the test.
  if (pid != 0) kill(static_cast<pid_t>(pid), SIGKILL);
}

// Marks are values under ProductKey\Mark in the current-user hive. Only a nonzero number counts,
// so text "1" and the number 0 are both unset, and names match regardless of case.
TEST_F(UtilsTest, MarksAndDurations) {
  std::string key = ProductPaths::Instance().ProductKey();
  EXPECT_FALSE(utils::IsMarkSet("pcqrv.sdk.mark"));
  registry::WriteText(Hive::kCurrentUser, key + "\\Mark", "pcqrv.sdk.desktop_link.mark", "1");
  EXPECT_FALSE(utils::IsMarkSet("pcqrv.sdk.desktop_link.mark"));  // text is not a mark
  registry::WriteNumber(Hive::kCurrentUser, key + "\\Mark", "zero", 0);
  EXPECT_FALSE(utils::IsMarkSet("zero"));
  EXPECT_TRUE(utils::SetMark("pcqrv.sdk.mark"));
  EXPECT_TRUE(utils::IsMarkSet("PCQRV.SDK.MARK"));
  // SetMark writes only the current-user hive; the local-machine hive has no such value.
  EXPECT_FALSE(registry::ReadQword(Hive::kLocalMachine, key + "\\Mark", "pcqrv.sdk.mark"));

  // A missing duration reads as 0.
  EXPECT_EQ(utils::ReadDuration("boot"), 0u);
  registry::WriteNumber(Hive::kCurrentUser, key + "\\Duration", "boot", 1234);
  registry::WriteText(Hive::kCurrentUser, key + "\\Duration", "text", "99");
  EXPECT_EQ(utils::ReadDuration("boot"), 1234u);
  // A text value reads as 0 even when it holds digits.
  EXPECT_EQ(utils::ReadDuration("text"), 0u);
}

// All 100 results must match the version-4 form: upper-case hex, no braces, a 4 opening the third
// group, and 8, 9, A or B opening the fourth.
TEST(GuidTest, FormatAndRandomness) {
  std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string guid = utils::NewGuidText();
    EXPECT_TRUE(std::regex_match(guid, form)) << guid;
    seen.insert(guid);
  }
  // A set of 100 shows there were no repeats.
  EXPECT_EQ(seen.size(), 100u);
}

// Forwards everything to the wrapped machine except UserLocale, which returns the fixed language
// and region pair.
class LocaleMachine : public platform::MachineWrapper {
 public:
  LocaleMachine(platform::Machine* target, std::pair<std::string, std::string> locale)
      : MachineWrapper(target), locale_(std::move(locale)) {}
  std::pair<std::string, std::string> UserLocale() const override { return locale_; }

 private:
  std::pair<std::string, std::string> locale_;
};

TEST_F(UtilsTest, LocaleText) {
  // The region "TW" with an empty language gives "DEFAULT_VALUE-TW": the missing part is filled in
  // and the two parts are joined by "-".
  EXPECT_EQ(utils::LocaleText(), "zh-CN");  // the default machine's locale
  platform::ScopedMachine scoped(std::make_unique<LocaleMachine>(
      &machine_.machine(), std::pair<std::string, std::string>{"", "TW"}));
  EXPECT_EQ(utils::LocaleText(), "DEFAULT_VALUE-TW");
}

TEST_F(UtilsTest, WriteResourceToFile) {
  platform::Machine& m = machine_.machine();
  std::string target = "C:\\Temp\\deep\\7z.bin";
  // Succeeds even though C:\Temp\deep is new, so missing parent directories are created.
  ASSERT_EQ(utils::WriteResourceToFile(103, target, "CUSTOM"), 0u);
  std::string data;
  ASSERT_EQ(m.ReadFile(target, &data), 0u);
  EXPECT_EQ(data, "archive tool stand-in\n");
  // An existing file is replaced whole.
  ASSERT_EQ(m.WriteFile(target, std::string(1000, 'x')), 0u);
  ASSERT_EQ(utils::WriteResourceToFile(103, target, "CUSTOM"), 0u);
  ASSERT_EQ(m.ReadFile(target, &data), 0u);
  EXPECT_EQ(data, "archive tool stand-in\n");

  // Absent resources and missing arguments write nothing and answer 0.
  EXPECT_EQ(utils::WriteResourceToFile(104, "C:\\Temp\\none.bin", "CUSTOM"), 0u);
  EXPECT_EQ(utils::WriteResourceToFile(103, "C:\\Temp\\none.bin", ""), 0u);
  EXPECT_EQ(utils::WriteResourceToFile(0, "C:\\Temp\\none.bin", "CUSTOM"), 0u);
  EXPECT_EQ(m.GetAttributes("C:\\Temp\\none.bin"), platform::kInvalidFileAttributes);
  // A parent that cannot be created reports its error.
  ASSERT_EQ(m.WriteFile("C:\\blocker", "a file"), 0u);
  // C:\blocker is a file, so it cannot serve as a directory, and the call returns an error code.
  EXPECT_NE(utils::WriteResourceToFile(103, "C:\\blocker\\x.bin", "CUSTOM"), 0u);
}

// DeleteKeyTree works under the local-machine hive and matches names regardless of case, so
// "SOFTWARE\t" removes T with all its subkeys and values. The parent stays, and a missing key
// still counts as success.
TEST_F(UtilsTest, DeleteKeyTree) {
  platform::Machine& m = machine_.machine();
  for (const char* key : {"SOFTWARE\\T\\a\\b\\c", "SOFTWARE\\T\\a\\d", "SOFTWARE\\T\\e"}) {
    ASSERT_EQ(m.RegCreateKey(Hive::kLocalMachine, key), 0u);
  }
  registry::WriteText(Hive::kLocalMachine, "SOFTWARE\\T\\a\\d", "v", "x");
  EXPECT_TRUE(utils::DeleteKeyTree("SOFTWARE\\t"));
  EXPECT_FALSE(m.RegKeyExists(Hive::kLocalMachine, "SOFTWARE\\T"));
  EXPECT_TRUE(m.RegKeyExists(Hive::kLocalMachine, "SOFTWARE"));
  EXPECT_TRUE(utils::DeleteKeyTree("SOFTWARE\\Missing"));
}

// Leading, trailing and doubled backslashes are skipped. A path with no components is refused
// rather than read as the hive root.
TEST_F(UtilsTest, DeleteKeyTreeIgnoresEmptyComponentsAndNeverTakesTheHive) {
  platform::Machine& m = machine_.machine();
  for (const char* key : {"SOFTWARE\\T\\", "\\SOFTWARE\\\\T\\", "SOFTWARE\\T"}) {
    // Each round rebuilds the tree, because the previous round deleted it.
    ASSERT_EQ(m.RegCreateKey(Hive::kLocalMachine, "SOFTWARE\\T\\a\\b"), 0u);
    ASSERT_EQ(m.RegCreateKey(Hive::kLocalMachine, "SOFTWARE\\T\\c"), 0u);
    EXPECT_TRUE(utils::DeleteKeyTree(key)) << key;
    EXPECT_FALSE(m.RegKeyExists(Hive::kLocalMachine, "SOFTWARE\\T")) << key;
  }
  for (const char* hive : {"\\", "\\\\", ""}) EXPECT_FALSE(utils::DeleteKeyTree(hive)) << hive;
  EXPECT_TRUE(m.RegKeyExists(Hive::kLocalMachine, "SOFTWARE"));
}

// An executable image without the resource.
class NoResourceMachine : public platform::MachineWrapper {
 public:
  using MachineWrapper::MachineWrapper;
  // FindResource always answers nullopt, whatever the type and id.
  std::optional<std::string_view> FindResource(std::string_view, uint32_t) const override {
    return std::nullopt;
  }
};

TEST_F(UtilsTest, MissingResourceWritesNothing) {
  platform::ScopedMachine scoped(std::make_unique<NoResourceMachine>(&machine_.machine()));
  EXPECT_EQ(utils::WriteResourceToFile(103, "C:\\Temp\\7z.bin", "CUSTOM"), 0u);
  EXPECT_EQ(platform::Current().GetAttributes("C:\\Temp\\7z.bin"),
            platform::kInvalidFileAttributes);
  // Only requires C:\Temp to exist after the call.
  EXPECT_NE(platform::Current().GetAttributes("C:\\Temp"), platform::kInvalidFileAttributes);
}

TEST_F(UtilsTest, FoldersAndHex) {
  // Known CSIDL ids map to fixed paths on the test machine, and an id FolderPath does not know
  // gives nullopt.
  EXPECT_EQ(utils::FolderPath(utils::kCsidlProgramFiles), "C:\\Program Files");
  EXPECT_EQ(utils::FolderPath(utils::kCsidlSystem), "C:\\Windows\\System32");
  EXPECT_EQ(utils::FolderPath(0x7777), std::nullopt);
  // ModuleDirectory is the module path without its last component, here "\sys_test".
  EXPECT_EQ(utils::ModuleDirectory() + "\\sys_test", machine_.machine().ModulePath());
  EXPECT_TRUE(utils::IsProcessElevated());  // the default machine says so
}

}  // namespace
