/*
 * Checks how Machine::Open treats a root's machine.json: a missing file is written from
 * DefaultMachineJson together with the drive folders and registry.db, an existing file is read but
 * never rewritten, and keys it leaves out take their defaults. A malformed file makes Open return
 * null with a one-line error that starts with the file's path, and the file is kept as it was. It
 * also checks facts passed through TestMachine, including keys the schema has no field for, and
 * the order in which Machine::DefaultRoot consults environment variables. Each test works in its
 * own temporary directory, so runs do not see each other's machines.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/host_machine.h"
#include "support/test_machine.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as text; a file that cannot be opened gives an empty string, so a later
// comparison fails instead of throwing.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Owns a fresh, uniquely named directory under the system temp directory and removes it, with
// everything below it, when destroyed.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = fs::temp_directory_path().string() + "/pelorin-json-XXXXXX";
    // mkdtemp replaces the trailing six X characters in place and returns the same buffer, which
    // is copied into path_.
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The root is two levels below a directory that does not exist yet, so Open must create the
// parents as well as the machine files.
TEST(MachineJsonTest, FirstOpenCreatesTheMachine) {
  ScratchDir dir;
  const std::string root = dir.path() + "/new/machine";
  std::string error;
  std::unique_ptr<Machine> m = Machine::Open(root, &error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_EQ(m->Root(), root);
  const nlohmann::json written = nlohmann::json::parse(ReadText(root + "/machine.json"));
  // Parsed JSON is compared rather than text, so the key order and spacing of the written file do
  // not matter.
  EXPECT_EQ(written, DefaultMachineJson());
  EXPECT_EQ(m->Facts().ansi_code_page, 936u);
  EXPECT_EQ(m->Facts().drives.at('C').host_path, root + "/drives/c");
  EXPECT_EQ(m->Facts().drives.at('C').file_system, "NTFS");
  EXPECT_EQ(m->Facts().drives.at('Z').host_path, "/");
  EXPECT_TRUE(fs::is_directory(root + "/drives/c/Windows/System32"));
  EXPECT_TRUE(fs::exists(root + "/registry.db"));

  // A second open reads what the first wrote and leaves it alone.
  std::ofstream(root + "/machine.json") << R"({"user": "bob", "ansi_code_page": 1252})";
  // The file now holds only two keys, so these checks show that the second Open reads the file
  // instead of reusing the first machine's facts.
  m = Machine::Open(root, &error);
  ASSERT_NE(m, nullptr) << error;
  EXPECT_EQ(m->Facts().user, "bob");
  EXPECT_EQ(m->Facts().ansi_code_page, 1252u);
  // The keys it leaves out take the defaults: the default drive C:, the opener.
  EXPECT_EQ(m->LogicalDriveMask(), (1u << 2) | (1u << 25));
  EXPECT_EQ(m->Facts().drives.at('C').host_path, root + "/drives/c");
  EXPECT_EQ(m->Facts().drives.at('C').file_system, "NTFS");
  EXPECT_EQ(m->Facts().opener, "xdg-open");
  // The temp folder is built from the user name read from the file.
  EXPECT_EQ(m->KnownFolderPath(KnownFolder::kTemp), "C:\\Users\\bob\\AppData\\Local\\Temp");
  // The exact text must be unchanged, so Open did not write the defaulted keys back.
  EXPECT_EQ(ReadText(root + "/machine.json"), R"({"user": "bob", "ansi_code_page": 1252})");
}

// One case per kind of check: JSON syntax, the top-level type, number overflow, field types and
// ranges, and drive letters with their fields.
TEST(MachineJsonTest, MalformedFileGivesOneLineAndIsKept) {
  struct Case {
    std::string text;
    std::string fault;
  };
  const Case cases[] = {
      {"{\n  \"user\": \"a\",\n  \"drives\": {\n}", "line 4, column 2: syntax error"},
      {"[1, 2]", "top level: expected an object, found array"},
      {R"({"user": "a", "screen": {"dpi": 1e999}})", "number overflow parsing '1e999'"},
      {R"({"user": 5})", "user: expected text, found number"},
      {R"({"user": "a\\b"})", "user: \"a\\b\" is not a valid folder name"},
      {R"({"elevated": "yes"})", "elevated: expected true or false, found string"},
      {R"({"ansi_code_page": 70000})", "ansi_code_page: expected at most 65535"},
      {R"({"drives": []})", "drives: expected an object"},
      {R"({"drives": {"CD": {"path": "x"}}})", "drives: \"CD\" is not a drive letter A to Z"},
      {R"({"drives": {"D": {}}})", "drives.D: missing \"path\""},
      {R"({"drives": {"D": {"path": "d", "type": "floppy"}}})",
       "drives.D.type: expected one of unknown, no_root_dir, removable, fixed, remote, cdrom, "
       "ramdisk, found \"floppy\""},
      {R"({"drives": {"D": {"path": "d", "bus": "PCI"}}})", "drives.D.bus: expected one of"},
      {R"({"drives": {"D": {"path": "d", "free_bytes": -1}}})",
       "drives.D.free_bytes: expected a whole number from 0, found -1"},
      {R"({"drives": {"D": {"path": "d", "trim": 1}}})", "drives.D.trim: expected true or false"},
      {R"({"drives": {"Z": {"path": "/tmp"}}})", "drives.Z.path: Z: is always the host's \"/\""},
  };
  // Each case gets its own scratch directory, so a refused file cannot leave state for the next
  // case.
  for (const Case& c : cases) {
    ScratchDir dir;
    std::ofstream(dir.path() + "/machine.json") << c.text;
    std::string error;
    EXPECT_EQ(Machine::Open(dir.path(), &error), nullptr) << c.text;
    const std::string prefix = dir.path() + "/machine.json: ";
    // rfind with position 0 returns 0 only when error begins with prefix.
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    // The fault only needs to appear inside the message, so the bus case can match just the start
    // of its list of choices.
    EXPECT_NE(error.find(c.fault), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    // The refused file must still hold exactly the text that was written.
    EXPECT_EQ(ReadText(dir.path() + "/machine.json"), c.text);
  }
}

// The lower-case drive key and the "Removable" and "usb" spellings are accepted, a null "elevated"
// leaves the fact unset, and an absolute drive path is taken as given.
TEST(MachineJsonTest, FactsAcceptTheDocumentedSchema) {
  pelorin_test::TestMachine tm({{"elevated", nullptr},
                                {"opener", "/usr/bin/true"},
                                {"screen", {{"width", 1920}}},
                                {"drives",
                                 {{"e",
                                   {{"path", "/absolute/elsewhere"},
                                    {"type", "Removable"},
                                    {"bus", "usb"},
                                    {"disk", 3}}}}}});
  const MachineFacts& facts = tm.machine().Facts();
  EXPECT_EQ(facts.elevated, std::nullopt);
  EXPECT_EQ(facts.opener, "/usr/bin/true");
  // raw keeps the parsed document, so keys with no MachineFacts field, such as "screen", stay
  // readable.
  EXPECT_EQ((*facts.raw)["screen"]["width"], 1920);  // unknown facts stay readable
  const DriveInfo& e = facts.drives.at('E');
  EXPECT_EQ(e.host_path, "/absolute/elsewhere");
  EXPECT_EQ(e.type, DriveType::kRemovable);
  EXPECT_EQ(e.bus, BusType::kUsb);
  EXPECT_EQ(e.disk, 3u);
  EXPECT_FALSE(fs::exists("/absolute/elsewhere"));  // host directories outside are not made
}

// The precedence checked is PELORIN_MACHINE, then XDG_DATA_HOME, then HOME; the three variables
// are saved first and restored at the end so later tests in the process see them unchanged.
TEST(MachineJsonTest, DefaultRoot) {
  const auto save = [](const char* name) {
    const char* value = getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto restore = [](const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  };
  const auto machine = save("PELORIN_MACHINE");
  const auto xdg = save("XDG_DATA_HOME");
  const auto home = save("HOME");

  setenv("PELORIN_MACHINE", "/m/root", 1);
  EXPECT_EQ(Machine::DefaultRoot(), "/m/root");
  // Each variable is unset before the next one is set, so each check sees only the variables below
  // it in precedence.
  unsetenv("PELORIN_MACHINE");
  setenv("XDG_DATA_HOME", "/xdg", 1);
  EXPECT_EQ(Machine::DefaultRoot(), "/xdg/pelorin/machine");
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(Machine::DefaultRoot(), "/home/u/.local/share/pelorin/machine");

  restore("PELORIN_MACHINE", machine);
  restore("XDG_DATA_HOME", xdg);
  restore("HOME", home);
}

}  // namespace
}  // namespace platform
