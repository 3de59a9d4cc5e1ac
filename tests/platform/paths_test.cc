/*
 * Checks how Machine translates paths: FullPath normalizes Windows paths against a current
 * directory as GetFullPathName does, ToHostPath and ToWindowsPath map between drive letters and
 * host directories, and names that already exist match whatever their case. It also checks that
 * paths Windows would refuse give nullopt, that a fresh machine already has its known folders, and
 * that a TestMachine makes itself the current machine while it lives.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/current_machine.h"
#include "support/test_machine.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using pelorin_test::TestMachine;

// The current directory passed is C:\cwd\sub, so relative inputs and "C:rel" resolve below it,
// while "D:rel", on another drive, resolves at the root of D:.
TEST(PathsTest, FullPathFollowsGetFullPathName) {
  TestMachine tm;
  struct Case {
    const char* path;
    const char* full;
  };
  const Case cases[] = {
      {R"(C:\a\b)", R"(C:\a\b)"},
      {"c:/a/b/", R"(C:\a\b\)"},
      {R"(C:\a\.\b\..\c)", R"(C:\a\c)"},
      {R"(C:\..\..)", R"(C:\)"},
      {R"(C:\a\\\b)", R"(C:\a\b)"},
      {R"(x\y)", R"(C:\cwd\sub\x\y)"},
      {R"(..\x)", R"(C:\cwd\x)"},
      {".", R"(C:\cwd\sub)"},
      {R"(\top)", R"(C:\top)"},
      {"D:rel", R"(D:\rel)"},
      {"C:rel", R"(C:\cwd\sub\rel)"},
      {R"(C:\name. )", R"(C:\name)"},         // trailing periods and spaces of the last name go
      {R"(C:\dir.\file)", R"(C:\dir\file)"},  // one trailing period of any name goes
      {R"(C:\keep \)", R"(C:\keep \)"},       // a separator after the name keeps its space
      {R"(C:\a\...\b)", R"(C:\a\...\b)"},     // three periods name a real directory
      {R"(\\server\share\a\..\..\b)", R"(\\server\share\b)"},
      {R"(\\?\C:\a\..\b)", R"(\\?\C:\a\..\b)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tm.machine().FullPath(c.path, R"(C:\cwd\sub)"), c.full) << c.path;
  }
}

TEST(PathsTest, RoundTripsThroughDrives) {
  // D: is mapped to a directory inside C:'s drive directory, so a host path below it could belong
  // to either drive.
  TestMachine tm({{"drives", {{"D", {{"path", "drives/c/nested"}}}}}});
  Machine& m = tm.machine();
  const std::string c_root = tm.root() + "/drives/c";
  struct Case {
    std::string windows;
    std::string host;
  };
  const Case cases[] = {
      {R"(C:\)", c_root},
      {R"(C:\Program Files\Veltrix\x.txt)", c_root + "/Program Files/Veltrix/x.txt"},
      {R"(D:\data\y)", c_root + "/nested/data/y"},  // the longest drive directory wins
      {R"(Z:\usr\bin)", "/usr/bin"},
      {R"(Z:\)", "/"},
  };
  // Each case is checked in both directions, so the two mappings must be inverses on these paths.
  for (const Case& c : cases) {
    EXPECT_EQ(m.ToHostPath(c.windows), c.host) << c.windows;
    EXPECT_EQ(m.ToWindowsPath(c.host), c.windows) << c.host;
  }
  // A lower-case drive letter, forward slashes and ".." are normalized before the drive is mapped.
  EXPECT_EQ(m.ToHostPath("c:/program files/../Windows"), c_root + "/Windows");
  // ".." never climbs out of a drive.
  EXPECT_EQ(m.ToHostPath(R"(C:\..\..\etc\passwd)"), c_root + "/etc/passwd");
}

TEST(PathsTest, ExistingNamesMatchWithoutRegardToCase) {
  TestMachine tm;
  Machine& m = tm.machine();
  const std::string dir = tm.root() + "/drives/c/Program Files/Veltrix";
  fs::create_directories(dir);
  std::ofstream(dir + "/App.EXE") << "x";
  // The host spelling of each existing component is returned even though the Windows path differs
  // in case.
  EXPECT_EQ(m.ToHostPath(R"(c:\PROGRAM FILES\veltrix\app.exe)"), dir + "/App.EXE");
  // Missing names are kept as written below the last existing one.
  EXPECT_EQ(m.ToHostPath(R"(C:\program files\NewDir\File.txt)"),
            tm.root() + "/drives/c/Program Files/NewDir/File.txt");
  // When the host holds two spellings, the exact one wins.
  std::ofstream(dir + "/app.exe") << "y";
  // With both App.EXE and app.exe present, each exact spelling maps to its own file.
  EXPECT_EQ(m.ToHostPath(R"(C:\Program Files\Veltrix\app.exe)"), dir + "/app.exe");
  EXPECT_EQ(m.ToHostPath(R"(C:\Program Files\Veltrix\App.EXE)"), dir + "/App.EXE");
}

// Refused are relative and drive-relative paths, the unmapped drive Q:, UNC shares, and names
// holding characters Windows forbids; the control-character case is split into two literals so
// that the hex escape ends after 01 instead of taking in the b.
TEST(PathsTest, RefusesWhatWindowsRefuses) {
  TestMachine tm;
  for (const char* path :
       {R"(relative\x)", R"(\rooted)", "C:", "C:rel", R"(Q:\x)", R"(\\server\share\x)", R"(C:\a<b)",
        R"(C:\a|b)", R"(C:\x?y\z)", R"(C:\a*)",
        "C:\\a\x01"
        "b",
        R"(C:\a"b)", R"(C:\a:b)"}) {
    EXPECT_EQ(tm.machine().ToHostPath(path), std::nullopt) << path;
  }
}

TEST(PathsTest, KnownFoldersExistOnAFreshMachine) {
  TestMachine tm({{"user", "alice"}});
  const std::pair<KnownFolder, const char*> folders[] = {
      {KnownFolder::kProgramFiles, R"(C:\Program Files)"},
      {KnownFolder::kRoamingAppData, R"(C:\Users\alice\AppData\Roaming)"},
      {KnownFolder::kTemp, R"(C:\Users\alice\AppData\Local\Temp)"},
      {KnownFolder::kDesktop, R"(C:\Users\alice\Desktop)"},
      {KnownFolder::kCommonPrograms, R"(C:\ProgramData\Microsoft\Windows\Start Menu\Programs)"},
      {KnownFolder::kSystem32, R"(C:\Windows\System32)"},
  };
  for (const auto& [folder, path] : folders) {
    EXPECT_EQ(tm.machine().KnownFolderPath(folder), path);
    // HostPath maps each folder so the check is made on the host; all six must exist without the
    // test creating them.
    EXPECT_TRUE(fs::is_directory(tm.HostPath(path))) << path;
  }
}

// A TestMachine sets Current() and PELORIN_MACHINE to its root for its lifetime; an inner one
// takes over, and on destruction restores the outer one and removes its own root.
TEST(PathsTest, TestMachineIsTheCurrentMachine) {
  TestMachine tm;
  EXPECT_EQ(Current().Root(), tm.root());
  EXPECT_EQ(std::string(getenv("PELORIN_MACHINE")), tm.root());
  EXPECT_TRUE(fs::exists(tm.root() + "/machine.json"));
  std::string temp = tm.root();
  {
    TestMachine inner;
    EXPECT_EQ(Current().Root(), inner.root());
    temp = inner.root();
  }
  EXPECT_EQ(Current().Root(), tm.root());
  // temp holds the inner machine's root, which must be gone once the inner machine is destroyed.
  EXPECT_FALSE(fs::exists(temp));
}

}  // namespace
}  // namespace platform
