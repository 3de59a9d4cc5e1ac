// pelorin-reg run as a program against a test machine: what it writes is read back through the
// machine, and what the test writes through the machine is what it shows.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "golden_keys.h"
#include "platform/text.h"
#include "reg_text.h"
#include "support/test_machine.h"

namespace regtool {
namespace {

using platform::Hive;
using platform::RegType;
using platform::RegValue;

// reg.exe-style messages that the tool prints, compared verbatim.
constexpr char kNotFound[] =
    "ERROR: The system was unable to find the specified registry key or value.\n";
constexpr char kDone[] = "The operation completed successfully.\n";

// exit_code stays -1 when the child could not be forked, waited for, or did not exit normally.
struct RegRun {
  int exit_code = -1;
  std::string out, err;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class RegToolTest : public ::testing::Test {
 protected:
  // Runs build/bin/pelorin-reg with `args`, feeding `input` on its standard input. The child
  // finds the machine through PELORIN_MACHINE, which the TestMachine has set.
  RegRun Reg(std::vector<std::string> args, const std::string& input = "") {
    // Fixed file names under the machine root are truncated on every run, so each RegRun sees only
    // its own output.
    const std::string out_path = tm_.root() + "/reg.out", err_path = tm_.root() + "/reg.err";
    const std::string in_path = tm_.root() + "/reg.in";
    // stdin is written before the fork so the child reads the whole answer from the start.
    std::ofstream(in_path, std::ios::binary) << input;
    args.insert(args.begin(), PELORIN_BIN_DIR "/pelorin-reg");
    std::vector<char*> argv;
    // argv points into the strings of args, which live in this frame until execv has run.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    // In the child, the three files replace standard input, output and error before the program is
    // exec'd.
    if (pid == 0) {
      const int in = open(in_path.c_str(), O_RDONLY);
      const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      execv(argv[0], argv.data());
      // Reached only if execv failed. _exit skips the exit handlers copied from the test process,
      // and 127 then shows as the exit code.
      _exit(127);
    }
    RegRun run;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
      run.exit_code = WEXITSTATUS(status);
    }
    // Output is read even on failure so the assertions can print what the tool said.
    run.out = ReadAll(out_path);
    run.err = ReadAll(err_path);
    return run;
  }

  // Reads from HKLM and flags a failed read; on failure it returns a default RegValue.
  RegValue Get(std::string_view key, std::string_view name) {
    RegValue value;
    EXPECT_EQ(tm_.machine().RegQueryValue(Hive::kLocalMachine, key, name, &value), 0u) << name;
    return value;
  }

  pelorin_test::TestMachine tm_;
};

// Some other part of the process (a file dialog sniffing the machine's files, say) opens and
// closes the registry's files while the machine's store holds them. Another process then writes,
// and so does this one: every write must be in the registry afterwards, for both.
TEST_F(RegToolTest, FilesOpenedAndClosedElsewhereInTheProcessLoseNoWrite) {
  const std::string key = "SOFTWARE\\Held";
  const RegValue dword{RegType::kDword, {1, 0, 0, 0}};
  ASSERT_EQ(tm_.machine().RegCreateKey(Hive::kLocalMachine, key), 0u);
  ASSERT_EQ(tm_.machine().RegSetValue(Hive::kLocalMachine, key, "before", dword), 0u);
  // On POSIX, closing any descriptor of a file drops this process's fcntl record locks on it,
  // which is what these opens and closes provoke.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const int fd = open((tm_.root() + "/registry.db" + suffix).c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << suffix;
    close(fd);
  }
  // Writes alternate between the child and this process three times, so each side writes after the
  // other has.
  for (int round = 0; round < 3; ++round) {
    const std::string n = std::to_string(round);
    ASSERT_EQ(Reg({"add", "HKLM\\" + key, "/v", "other" + n, "/t", "REG_DWORD", "/d", "2", "/f"})
                  .exit_code,
              0);
    ASSERT_EQ(tm_.machine().RegSetValue(Hive::kLocalMachine, key, "after" + n, dword), 0u);
  }
  const RegRun query = Reg({"query", "HKLM\\" + key});
  // Names from before, the first round and the last round must all be visible both to the tool and
  // to the machine.
  for (const char* name : {"before", "other0", "after0", "other2", "after2"}) {
    EXPECT_NE(query.out.find(std::string("    ") + name + "    REG_DWORD"), std::string::npos)
        << name << "\n"
        << query.out << query.err;
    RegValue read;
    EXPECT_EQ(tm_.machine().RegQueryValue(Hive::kLocalMachine, key, name, &read), 0u) << name;
  }
}

TEST_F(RegToolTest, AddsQueriesAndDeletesEachType) {
  const std::string key = "HKLM\\SOFTWARE\\Veltrix\\Pelorin";
  const struct {
    const char* name;
    const char* type;
    const char* data;
    RegValue stored;
    const char* shown;
  } cases[] = {
      {"InstallPath",
       "REG_SZ",
       "C:\\Program Files\\Veltrix\\Pelorin",
       {RegType::kSz, platform::ToRegSz("C:\\Program Files\\Veltrix\\Pelorin")},
       "C:\\Program Files\\Veltrix\\Pelorin"},
      {"Path",
       "REG_EXPAND_SZ",
       "%TEMP%\\x",
       {RegType::kExpandSz, platform::ToRegSz("%TEMP%\\x")},
       "%TEMP%\\x"},
      {"Count", "REG_DWORD", "10", {RegType::kDword, {10, 0, 0, 0}}, "0xa"},
      {"ChannelId", "REG_QWORD", "0x7d0", {RegType::kQword, {0xD0, 7, 0, 0, 0, 0, 0, 0}}, "0x7d0"},
      {"Blob", "REG_BINARY", "00ff10", {RegType::kBinary, {0, 0xFF, 0x10}}, "00FF10"},
      {"List",
       "REG_MULTI_SZ",
       "a\\0b",
       {RegType::kMultiSz, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}},
       "a\\0b"},
      {"Nothing", "REG_NONE", "", {RegType::kNone, {}}, ""},
      {"名称", "REG_SZ", "值", {RegType::kSz, platform::ToRegSz("值")}, "值"},
  };
  std::string all_lines;
  // Each case adds through the tool, checks the stored bytes through the machine, then queries
  // that one value through the tool.
  for (const auto& c : cases) {
    const RegRun add = Reg({"add", key, "/v", c.name, "/t", c.type, "/d", c.data, "/f"});
    ASSERT_EQ(add.exit_code, 0) << c.name << add.err;
    EXPECT_EQ(add.out, kDone);
    const RegValue stored = Get("SOFTWARE\\Veltrix\\Pelorin", c.name);
    EXPECT_EQ(stored.type, c.stored.type) << c.name;
    EXPECT_EQ(stored.data, c.stored.data) << c.name;

    const std::string line = std::string("    ") + c.name + "    " + c.type + "    " + c.shown;
    // The key path and the option letter match in any case, and the output echoes the typed subkey
    // after the long root name.
    const RegRun query = Reg({"query", "hklm\\software\\veltrix\\PELORIN", "-V", c.name});
    EXPECT_EQ(query.exit_code, 0);
    EXPECT_EQ(query.out, "\nHKEY_LOCAL_MACHINE\\software\\veltrix\\PELORIN\n" + line + "\n\n");
    // Lines gather in the order the values were added, which the full-key query reproduces.
    all_lines += line + "\n";
  }
  // Env is created with no values, so it appears only as a subkey line.
  ASSERT_EQ(Reg({"add", key + "\\Env", "/f"}).out, kDone);
  ASSERT_EQ(Reg({"add", key, "/ve", "/d", "Pelorin", "/f"}).out, kDone);
  // Without /s the values print first, with (Default) last because it was set last, followed by a
  // blank line and each subkey's full name.
  EXPECT_EQ(Reg({"query", key}).out, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrix\\Pelorin\n" +
                                         all_lines + "    (Default)    REG_SZ    Pelorin\n\n" +
                                         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrix\\Pelorin\\Env\n");
  // With /s, Env is printed as its own key block; having no values, it adds no value lines.
  EXPECT_EQ(Reg({"query", key, "/s"}).out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrix\\Pelorin\n" + all_lines +
                "    (Default)    REG_SZ    Pelorin\n" +
                "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrix\\Pelorin\\Env\n");

  // The value name matches in any case: "count" removes "Count".
  const RegRun del = Reg({"delete", key, "/v", "count", "/f"});
  EXPECT_EQ(del.exit_code, 0);
  EXPECT_EQ(del.out, kDone);
  const RegRun gone = Reg({"query", key, "/v", "Count"});
  // A missing value gives exit code 1, empty stdout, and the not-found message on stderr.
  EXPECT_EQ(gone.exit_code, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err, kNotFound);

  // The whole tree goes, sub-keys first.
  EXPECT_EQ(Reg({"delete", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrix", "/f"}).out, kDone);
  EXPECT_FALSE(tm_.machine().RegKeyExists(Hive::kLocalMachine, "SOFTWARE\\Veltrix"));
  // Deleting the tree leaves its parent key in place.
  EXPECT_TRUE(tm_.machine().RegKeyExists(Hive::kLocalMachine, "SOFTWARE"));
}

TEST_F(RegToolTest, ReportsErrorsAsRegExe) {
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"query", "HKLM\\SOFTWARE\\Missing"}, kNotFound},
      {{"delete", "HKCU\\Missing", "/f"}, kNotFound},
      {{"export", "HKCR\\Missing", "/tmp/never.reg"}, kNotFound},
      {{"query", "HKU\\x"}, "ERROR: Invalid key name.\nType \"pelorin-reg QUERY /?\" for usage.\n"},
      {{"add", "HKLM\\x", "/v", "n", "/t", "REG_DWORD", "/d", "ten", "/f"},
       "ERROR: Invalid syntax. Specify valid numeric value for '/d'.\n"},
      {{"add", "HKLM\\x", "/v", "n", "/t", "REG_LINK", "/f"},
       "ERROR: Invalid syntax. Specify a valid type for '/t'.\n"},
      {{"query", "HKLM\\x", "/bogus"},
       "ERROR: Invalid syntax.\nType \"pelorin-reg QUERY /?\" for usage.\n"},
      {{"frobnicate"}, "ERROR: Invalid syntax.\nType \"pelorin-reg /?\" for usage.\n"},
  };
  // Every case must fail with exit code 1 and exactly the expected stderr.
  for (const auto& c : cases) {
    const RegRun run = Reg(c.args);
    EXPECT_EQ(run.exit_code, 1) << c.args[0];
    EXPECT_EQ(run.err, c.err) << c.args[0];
  }
  // A refused add leaves nothing behind, not even its key.
  EXPECT_FALSE(tm_.machine().RegKeyExists(Hive::kLocalMachine, "x"));
}

TEST_F(RegToolTest, AsksBeforeOverwritingOrDeletingWithoutForce) {
  ASSERT_EQ(Reg({"add", "HKCU\\Software\\P", "/v", "v", "/d", "old", "/f"}).exit_code, 0);
  // Without /f the tool prompts on stdout and reads the answer from stdin. The answer is not
  // echoed, so "no" puts the cancel message on the prompt's line and exits with 1.
  const RegRun refused = Reg({"add", "HKCU\\Software\\P", "/v", "v", "/d", "new"}, "no\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out,
            "Value v exists, overwrite (Yes/No)? The operation was canceled by the user.\n");
  RegValue value;
  ASSERT_EQ(tm_.machine().RegQueryValue(Hive::kCurrentUser, "Software\\P", "v", &value), 0u);
  // The old value survives the refusal.
  EXPECT_EQ(DecodeRegString(value.data), "old");

  // "yes" to the delete prompt proceeds, and the success line follows the prompt directly.
  const RegRun accepted = Reg({"delete", "HKCU\\Software\\P"}, "yes\n");
  EXPECT_EQ(accepted.exit_code, 0);
  EXPECT_EQ(accepted.out,
            "Permanently delete the registry key HKEY_CURRENT_USER\\Software\\P (Yes/No)? " +
                std::string(kDone));
  EXPECT_FALSE(tm_.machine().RegKeyExists(Hive::kCurrentUser, "Software\\P"));
}

TEST_F(RegToolTest, ExportWritesTheGoldenFile) {
  const std::string prefix = "HKEY_LOCAL_MACHINE\\";
  for (const ExportedKey& key : fixture::GoldenKeys()) {
    // Every golden key lies under HKEY_LOCAL_MACHINE, so stripping that prefix gives the subkey.
    const std::string subkey = key.full_name.substr(prefix.size());
    ASSERT_EQ(tm_.machine().RegCreateKey(Hive::kLocalMachine, subkey), 0u);
    for (const auto& [name, value] : key.values) {
      ASSERT_EQ(tm_.machine().RegSetValue(Hive::kLocalMachine, subkey, name, value), 0u);
    }
  }
  const std::string golden = ReadAll(fixture::GoldenPath());
  ASSERT_FALSE(golden.empty());

  const std::string host_file = tm_.root() + "/export.reg";
  // A host path is written where it points, and the bytes must equal the fixture file.
  const RegRun run = Reg({"export", "HKLM\\SOFTWARE\\Veltrix\\Pelorin", host_file});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, kDone);
  EXPECT_EQ(ReadAll(host_file), golden);

  // A Windows-form path lands on the machine's drive; an existing file needs /y or a "yes".
  ASSERT_EQ(Reg({"export", "HKLM\\SOFTWARE\\Veltrix\\Pelorin", "C:\\pelorin.reg"}).exit_code, 0);
  EXPECT_EQ(ReadAll(tm_.HostPath("C:\\pelorin.reg")), golden);
  const RegRun again =
      Reg({"export", "HKLM\\SOFTWARE\\Veltrix\\Pelorin\\Env", "C:\\pelorin.reg"}, "n\n");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(ReadAll(tm_.HostPath("C:\\pelorin.reg")), golden);
  // /y overwrites without asking.
  ASSERT_EQ(
      Reg({"export", "HKLM\\SOFTWARE\\Veltrix\\Pelorin\\Env", "C:\\pelorin.reg", "/y"}).exit_code,
      0);
  // A single key exports as the header, a blank line, the key, its value and a closing blank line,
  // with CRLF line ends, in UTF-16LE with a BOM.
  EXPECT_EQ(ReadAll(tm_.HostPath("C:\\pelorin.reg")),
            EncodeUtf16LeWithBom("Windows Registry Editor Version 5.00\r\n\r\n"
                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrix\\Pelorin\\Env]\r\n"
                                 "\"svid\"=\"0123456789abcdef0123456789abcdef\"\r\n\r\n"));
}

}  // namespace
}  // namespace regtool
