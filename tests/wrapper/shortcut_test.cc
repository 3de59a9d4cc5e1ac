// Shortcuts: the shell-link writer read back by an independent reader (lnkinfo), the two
// shortcuts an install creates (names, arguments, the client type, the mark, LastLnk), what
// happens when a folder or the write fails, and the silent front-end creating them.
#include "wrapper/shortcut.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "common/global_config.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "common/registry.h"
#include "platform/current_machine.h"
#include "platform/machine_wrapper.h"
#include "support/lnkinfo.h"
#include "support/test_machine.h"
#include "sys/utils.h"
#include "wrapper/shell_link.h"

namespace {

using platform::Hive;
using ::testing::HasSubstr;

// The machine's folders (the desktop lies under the host user's name).
std::string Folder(platform::KnownFolder folder) {
  // A folder the machine cannot name comes back as an empty string rather than an error.
  return platform::Current().KnownFolderPath(folder).value_or("");
}
std::string Desktop() { return Folder(platform::KnownFolder::kDesktop); }
std::string StartMenu() { return Folder(platform::KnownFolder::kCommonPrograms); }
// Current-user key: the tests write ClientType directly under it and read LastLnk from its
// Env\Values subkey.
constexpr char kPelorinKey[] = "SOFTWARE\\Veltrix\\Pelorin";

// Writes raw bytes to a host file for lnkinfo; the stream is a temporary, so it is flushed and
// closed before the path is returned.
std::string WriteTemp(const std::string& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

class ShellLinkTest : public ::testing::Test {
 protected:
  // Every test in this fixture, the byte comparison included, is skipped when the lnkinfo tool is
  // not installed; the scratch folder is created first either way.
  void SetUp() override {
    dir_ = ::testing::TempDir() + "/shell_link_test";
    std::filesystem::create_directories(dir_);
    if (!pelorin_test::LnkinfoAvailable())
      GTEST_SKIP() << "lnkinfo (liblnk-utils) is not installed";
  }
  std::string dir_;
};

// Every field the writer knows, including text outside ASCII and an ANSI path in code page 936,
// comes back from an independent reader as written.
TEST_F(ShellLinkTest, FieldsReadBackWithLnkinfo) {
  struct Case {
    const char* name;
    shell_link::ShellLink link;
  };
  // Two links: one with every field set, and a bare one with only a non-ASCII target, whose other
  // fields are compared against the struct's defaults.
  shell_link::ShellLink full;
  full.target = "C:\\Program Files\\Veltrix\\Pelorin\\PelorinLauncher.exe";
  full.description = "启动 Quorva";
  full.relative_path = "..\\..\\..\\Program Files\\Veltrix\\Pelorin\\PelorinLauncher.exe";
  full.working_directory = "C:\\Program Files\\Veltrix\\Pelorin";
  full.arguments = "--from \"2\" --launch-proc-name \"PelorinStore.exe\" ";
  full.icon_location = "C:\\Program Files\\Veltrix\\Pelorin\\app.ico";
  full.icon_index = 3;
  full.target_size = 12345;
  full.drive_serial = 0x1234ABCD;
  full.volume_label = "System";
  shell_link::ShellLink bare;
  bare.target = "D:\\游戏\\启动器.exe";
  const Case cases[] = {{"full", full}, {"bare", bare}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes, error;
    // Each link is encoded, written to its own file named after the case and parsed back by
    // lnkinfo.
    ASSERT_TRUE(shell_link::Encode(c.link, 936, &bytes, &error)) << error;
    auto info = pelorin_test::ReadLnk(WriteTemp(dir_, std::string(c.name) + ".lnk", bytes));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->Get("Local path"), c.link.target);
    EXPECT_EQ(info->Get("Description"), c.link.description);
    EXPECT_EQ(info->Get("Relative path"), c.link.relative_path);
    EXPECT_EQ(info->Get("Working directory"), c.link.working_directory);
    EXPECT_EQ(info->Get("Command line arguments"), c.link.arguments);
    EXPECT_EQ(info->Get("Icon location"), c.link.icon_location);
    EXPECT_EQ(info->Get("Icon index"), std::to_string(c.link.icon_index));
    // lnkinfo prints the size with a unit, so 12345 must read back as "12345 bytes".
    EXPECT_EQ(info->Get("File size"), std::to_string(c.link.target_size) + " bytes");
    // Even the bare link, which sets no drive data, must report a fixed drive.
    EXPECT_THAT(info->Get("Drive type"), HasSubstr("Fixed"));
    EXPECT_EQ(info->Get("Volume label"), c.link.volume_label);
  }
}

// The bytes Windows' own reader depends on, pinned against a checked-in link: a change to the
// layout has to be deliberate (and then the fixture is regenerated and read with lnkinfo again).
TEST_F(ShellLinkTest, BytesMatchTheCheckedInLink) {
  // Only the target, relative path and arguments are set; they match the start-menu shortcut an
  // install writes, whose arguments carry "4", after which the fixture is named.
  shell_link::ShellLink link;
  link.target = "C:\\Program Files\\Veltrix\\Pelorin\\PelorinLauncher.exe";
  link.relative_path = "..\\..\\..\\Program Files\\Veltrix\\Pelorin\\PelorinLauncher.exe";
  link.arguments = "--from \"4\" --launch-proc-name \"PelorinStore.exe\" ";
  std::string bytes, error;
  ASSERT_TRUE(shell_link::Encode(link, 936, &bytes, &error)) << error;
  // PELORIN_SOURCE_DIR locates the source tree, so the golden file is read from the checkout
  // rather than the build folder.
  std::ifstream in(std::string(PELORIN_SOURCE_DIR) + "/tests/wrapper/testdata/start_menu.lnk",
                   std::ios::binary);
  ASSERT_TRUE(in.good());
  const std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, golden);
}

// Needs no lnkinfo, so it runs without the fixture. Each case must fail with a message and leave
// the output string exactly as it was.
TEST(ShellLinkEncode, RefusesWhatTheFormatCannotHold) {
  struct Case {
    const char* name;
    std::string target;
    std::string arguments;
  };
  // A target with no drive letter (relative, UNC or empty) is refused, as are arguments of 65536
  // units, one more than the largest accepted.
  const Case cases[] = {
      {"relative target", "PelorinLauncher.exe", ""},
      {"no drive", "\\\\server\\share\\a.exe", ""},
      {"empty target", "", ""},
      {"argument over 65535 units", "C:\\a.exe", std::string(65536, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell_link::ShellLink link;
    link.target = c.target;
    link.arguments = c.arguments;
    std::string bytes = "untouched", error;
    EXPECT_FALSE(shell_link::Encode(link, 936, &bytes, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(bytes, "untouched");
  }
  // The boundary case: exactly 65535 units of arguments still encode.
  shell_link::ShellLink longest;
  longest.target = "C:\\a.exe";
  longest.arguments = std::string(65535, 'x');
  std::string bytes, error;
  EXPECT_TRUE(shell_link::Encode(longest, 936, &bytes, &error)) << error;
}

TEST(ShellLinkRelativePath, FromTheLinksFolder) {
  struct Case {
    const char* folder;
    const char* target;
    const char* expected;
  };
  const Case cases[] = {
      {"C:\\Users\\user\\Desktop", "C:\\Program Files\\P\\L.exe",
       "..\\..\\..\\Program Files\\P\\L.exe"},
      {"C:\\Program Files\\P", "C:\\Program Files\\P\\L.exe", ".\\L.exe"},
      {"C:\\PROGRAM FILES\\p\\sub", "C:\\Program Files\\P\\L.exe", "..\\L.exe"},
      {"C:\\", "C:\\L.exe", ".\\L.exe"},
      {"D:\\Links", "C:\\Program Files\\P\\L.exe", ""},
      {"C:\\Links", "relative\\L.exe", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell_link::RelativePath(c.folder, c.target), c.expected)
        << c.folder << " -> " << c.target;
  }
}

// Shortcut tests need lnkinfo too. Each test starts the logger, sets the product paths and turns
// both links on; tests that need other settings overwrite them.
class ShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pelorin_test::LnkinfoAvailable())
      GTEST_SKIP() << "lnkinfo (liblnk-utils) is not installed";
    Logger::Instance().Start("pelorin_install");
    ProductPaths::Instance().Init("Pelorin");
    GlobalConfig& config = GlobalConfig::Instance();
    config.create_desktop_link = 1;
    config.create_start_menu_link = 1;
  }
  void TearDown() override { Logger::Instance().Stop(); }

  // Maps a Windows path on the fixture's machine to its host file and parses it; a missing file
  // gives nullopt.
  std::optional<pelorin_test::LnkInfo> Read(const std::string& windows_path) {
    const std::string host = machine_.HostPath(windows_path);
    if (!std::filesystem::exists(host)) return std::nullopt;
    return pelorin_test::ReadLnk(host);
  }
  // Names of the entries of a folder, read straight from the fixture's machine.
  std::vector<std::string> Names(const std::string& folder) {
    std::vector<platform::DirEntry> entries;
    machine_.machine().ListDirectory(folder, &entries);
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.name);
    return names;
  }
  // The launcher path every product shortcut must point at.
  std::string Launcher() const {
    return ProductPaths::Instance().ComponentDir(1) + "\\PelorinLauncher.exe";
  }

  pelorin_test::TestMachine machine_;
};

// Which shortcuts an install creates, by the configuration and the client type, with their
// names, targets, arguments, LastLnk and the desktop-link mark.
TEST_F(ShortcutTest, InstallShortcutsByConfiguration) {
  struct Case {
    const char* name;
    int desktop, start_menu;
    std::optional<uint64_t> client_type;
    const char* desktop_link;  // nullptr: none expected
    bool start_menu_link;
  };
  // Client type 4 renames only the desktop link; type 3 or no type gives the plain name, and every
  // start-menu link is "Quorva.lnk".
  const Case cases[] = {
      {"both, no client type", 1, 1, std::nullopt, "Quorva.lnk", true},
      {"both, game box", 1, 1, 4, "Quorva：小游戏盒子.lnk", true},
      {"other client type", 1, 0, 3, "Quorva.lnk", false},
      {"start menu only", 0, 1, 4, nullptr, true},
      {"neither", 0, 0, std::nullopt, nullptr, false},
      {"values other than 1 create nothing", 2, -1, std::nullopt, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pelorin_test::TestMachine machine;  // fresh per case: no mark, no LastLnk, empty folders
    ProductPaths::Instance().Init("Pelorin");
    // ClientType is written only when the case has one, so the other cases read a key their fresh
    // machine never had.
    if (c.client_type) {
      ASSERT_TRUE(
          registry::WriteNumber(Hive::kCurrentUser, kPelorinKey, "ClientType", *c.client_type));
    }
    GlobalConfig& config = GlobalConfig::Instance();
    // Only a flag of exactly 1 creates a link; the last case shows that 2 and -1 create none.
    config.create_desktop_link = c.desktop;
    config.create_start_menu_link = c.start_menu;
    shortcut::CreateInstallShortcuts();

    // The folders are listed on the case's own machine rather than the fixture's, so earlier cases
    // leave nothing behind.
    std::vector<platform::DirEntry> desktop, start_menu;
    machine.machine().ListDirectory(Desktop(), &desktop);
    machine.machine().ListDirectory(StartMenu(), &start_menu);
    const std::string last_lnk = registry::ReadText(
        Hive::kCurrentUser, std::string(kPelorinKey) + "\\Env\\Values", "LastLnk", "<none>");
    if (c.desktop_link) {
      ASSERT_EQ(desktop.size(), 1u);
      EXPECT_EQ(desktop[0].name, c.desktop_link);
      auto info = pelorin_test::ReadLnk(machine.HostPath(Desktop() + "\\" + c.desktop_link));
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->Get("Local path"), Launcher());
      // The desktop link passes "2" after --from, while the start-menu link passes "4".
      EXPECT_EQ(info->Get("Command line arguments"),
                "--from \"2\" --launch-proc-name \"PelorinStore.exe\" ");
      // LastLnk holds the desktop link's file name without ".lnk": "Quorva.lnk" is 10 bytes, and
      // substr(0, 6) gives "Quorva". strlen counts UTF-8 bytes, so the same cut works for the
      // non-ASCII name.
      EXPECT_EQ(last_lnk, std::string(c.desktop_link).substr(0, strlen(c.desktop_link) - 4));
      EXPECT_TRUE(utils::IsMarkSet(shortcut::kDesktopLinkMark));
    } else {
      EXPECT_TRUE(desktop.empty());
      EXPECT_EQ(last_lnk, "<none>");
      EXPECT_FALSE(utils::IsMarkSet(shortcut::kDesktopLinkMark));
    }
    if (c.start_menu_link) {
      ASSERT_EQ(start_menu.size(), 1u);
      EXPECT_EQ(start_menu[0].name, "Quorva.lnk");
      auto info = pelorin_test::ReadLnk(machine.HostPath(StartMenu() + "\\Quorva.lnk"));
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->Get("Local path"), Launcher());
      EXPECT_EQ(info->Get("Command line arguments"),
                "--from \"4\" --launch-proc-name \"PelorinStore.exe\" ");
      // The product's shortcuts carry no comment, icon or working directory of their own.
      EXPECT_EQ(info->Get("Description"), "");
      EXPECT_EQ(info->Get("Icon location"), "");
      EXPECT_EQ(info->Get("Working directory"), "");
      // From C:\ProgramData\Microsoft\Windows\Start Menu\Programs up to C:\.
      EXPECT_EQ(info->Get("Relative path"), "..\\..\\..\\..\\..\\" + Launcher().substr(3));
    } else {
      EXPECT_TRUE(start_menu.empty());
    }
  }
}

// A shortcut of the same name — even a stale link file standing there as a symbolic link to a
// file elsewhere — is replaced by a new file; nothing is duplicated and nothing outside is touched.
TEST_F(ShortcutTest, ExistingShortcutIsReplacedNotFollowed) {
  // A file outside the start menu that the stale link points at; it must still hold "keep" at the
  // end.
  const std::string outside = ::testing::TempDir() + "/shortcut_outside.txt";
  std::ofstream(outside) << "keep";
  const std::string link = StartMenu() + "\\Quorva.lnk";
  std::filesystem::create_symlink(outside, machine_.HostPath(link));
  // Called twice: the first call replaces the symbolic link and the second replaces its own file,
  // and the folder must end with one entry.
  ASSERT_TRUE(shortcut::CreateStartMenuShortcut());
  ASSERT_TRUE(shortcut::CreateStartMenuShortcut());
  EXPECT_THAT(Names(StartMenu()), ::testing::ElementsAre("Quorva.lnk"));
  // The new link must be a regular file, not a write through the old symbolic link.
  EXPECT_FALSE(std::filesystem::is_symlink(machine_.HostPath(link)));
  auto info = Read(link);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Get("Local path"), Launcher());
  std::ifstream in(outside);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
}

// A machine without a desktop folder, or one whose file writes or renames fail.
class FailingMachine : public platform::MachineWrapper {
 public:
  using MachineWrapper::MachineWrapper;
  std::optional<std::string> KnownFolderPath(platform::KnownFolder folder) const override {
    if (no_desktop && folder == platform::KnownFolder::kDesktop) return std::nullopt;
    return MachineWrapper::KnownFolderPath(folder);
  }
  platform::WinError WriteFile(std::string_view path, std::string_view data) override {
    if (fail_write) return platform::kErrorDiskFull;
    return MachineWrapper::WriteFile(path, data);
  }
  platform::WinError Rename(std::string_view from, std::string_view to, bool replace) override {
    if (fail_rename) return platform::kErrorAccessDenied;
    return MachineWrapper::Rename(from, to, replace);
  }
  bool no_desktop = false, fail_write = false, fail_rename = false;
};

TEST_F(ShortcutTest, FailuresLeaveNoMarkAndNoTemporaryFile) {
  struct Case {
    const char* name;
    bool no_desktop, fail_write, fail_rename;
  };
  const Case cases[] = {
      {"no desktop folder", true, false, false},
      {"write fails", false, true, false},
      {"rename fails", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pelorin_test::TestMachine machine;
    ProductPaths::Instance().Init("Pelorin");
    // The wrapper forwards to the case's machine, so that machine can be listed directly below to
    // see what really reached the desktop folder.
    auto failing = std::make_unique<FailingMachine>(&machine.machine());
    failing->no_desktop = c.no_desktop;
    failing->fail_write = c.fail_write;
    failing->fail_rename = c.fail_rename;
    platform::ScopedMachine scoped(std::move(failing));
    // Whichever step fails, the call reports failure and sets no desktop-link mark.
    EXPECT_FALSE(shortcut::CreateDesktopShortcut());
    EXPECT_FALSE(utils::IsMarkSet(shortcut::kDesktopLinkMark));
    std::vector<platform::DirEntry> entries;
    // Listed on the unwrapped machine: in the write and rename cases, any temporary file left
    // behind would show up here.
    machine.machine().ListDirectory(Desktop(), &entries);
    EXPECT_TRUE(entries.empty()) << entries.front().name;
  }
}

// A failed save keeps the shortcut that was there before.
TEST_F(ShortcutTest, FailedRewriteKeepsThePreviousShortcut) {
  // A good link is written first on the fixture's machine; the failing rename then applies only
  // inside the inner scope.
  ASSERT_TRUE(shortcut::CreateStartMenuShortcut());
  auto failing = std::make_unique<FailingMachine>(&machine_.machine());
  failing->fail_rename = true;
  {
    platform::ScopedMachine scoped(std::move(failing));
    EXPECT_FALSE(shortcut::CreateStartMenuShortcut());
  }
  // Once the failing machine is gone, the earlier link must still be there, alone and still
  // pointing at the launcher.
  EXPECT_THAT(Names(StartMenu()), ::testing::ElementsAre("Quorva.lnk"));
  auto info = Read(StartMenu() + "\\Quorva.lnk");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Get("Local path"), Launcher());
}

}  // namespace
