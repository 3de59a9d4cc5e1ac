/*
 * Runs the file operations of a TestMachine through Windows-style paths and checks the Windows
 * error codes they give back. The fixture writes C:\Work\a.txt ("alpha") and the directory
 * C:\Work\Sub on a drive backed by the host, and it adds a read-only R: drive. The tests cover
 * case-insensitive lookup that keeps the first spelling on the host, read-only attributes,
 * renames, positional I/O through File, private creation, free space, and a MachineWrapper that
 * fails one call while the rest go through to the wrapped machine.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>

#include "platform/current_machine.h"
#include "platform/machine_wrapper.h"
#include "support/test_machine.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using pelorin_test::TestMachine;

class FilesTest : public testing::Test {
 protected:
  // m refers to tm's machine, so every test sees the same C:\Work tree built here before its body
  // runs.
  FilesTest() : m(tm.machine()) {
    EXPECT_EQ(m.CreateDirectories(R"(C:\Work\Sub)"), kErrorSuccess);
    EXPECT_EQ(m.WriteFile(R"(C:\Work\a.txt)", "alpha"), kErrorSuccess);
  }
  // R: is read-only, so writes and new directories there fail with kErrorWriteProtect rather than
  // kErrorAccessDenied.
  TestMachine tm{{{"drives", {{"R", {{"path", "drives/r"}, {"read_only", true}}}}}}};
  Machine& m;
};

TEST_F(FilesTest, WriteReadListAndAttributes) {
  std::string data;
  // Both the directory and the file name match without regard to case.
  EXPECT_EQ(m.ReadFile(R"(c:\work\A.TXT)", &data), kErrorSuccess);
  EXPECT_EQ(data, "alpha");
  EXPECT_EQ(m.WriteFile(R"(C:\Work\A.txt)", "beta"), kErrorSuccess);  // replaces, keeps spelling
  EXPECT_EQ(m.ReadFile(R"(C:\Work\a.txt)", &data), kErrorSuccess);
  EXPECT_EQ(data, "beta");
  // On the host the file keeps its first spelling, a.txt under Work, even after the write through
  // A.txt.
  EXPECT_TRUE(fs::exists(tm.root() + "/drives/c/Work/a.txt"));

  std::vector<DirEntry> entries;
  ASSERT_EQ(m.ListDirectory(R"(C:\work)", &entries), kErrorSuccess);
  ASSERT_EQ(entries.size(), 2u);
  // a.txt comes before Sub, the opposite of a byte-wise sort, where 'S' sorts before 'a'.
  EXPECT_EQ(entries[0].name, "a.txt");
  EXPECT_FALSE(entries[0].is_directory);
  // The size is 4 because the file now holds "beta".
  EXPECT_EQ(entries[0].size, 4u);
  EXPECT_EQ(entries[1].name, "Sub");
  EXPECT_TRUE(entries[1].is_directory);

  EXPECT_EQ(m.GetAttributes(R"(C:\Work\Sub)"), kFileAttributeDirectory);
  EXPECT_EQ(m.GetAttributes(R"(C:\Work\a.txt)"), kFileAttributeNormal);
  EXPECT_EQ(m.GetAttributes(R"(C:\Work\none)"), kInvalidFileAttributes);
  EXPECT_EQ(m.SetReadOnly(R"(C:\Work\a.txt)", true), kErrorSuccess);
  // The read-only bit takes the place of kFileAttributeNormal instead of being added to it.
  EXPECT_EQ(m.GetAttributes(R"(C:\Work\a.txt)"), kFileAttributeReadOnly);
  // Windows refuses to change or delete a read-only file, even for an administrator.
  EXPECT_EQ(m.WriteFile(R"(C:\Work\a.txt)", "x"), kErrorAccessDenied);
  EXPECT_EQ(m.RemoveFile(R"(C:\Work\a.txt)"), kErrorAccessDenied);
  WinError error;
  EXPECT_EQ(m.OpenFile(R"(C:\Work\a.txt)", OpenMode::kReadWrite, &error), nullptr);
  EXPECT_EQ(error, kErrorAccessDenied);
  // A read-only file can still be opened for reading.
  EXPECT_NE(m.OpenFile(R"(C:\Work\a.txt)", OpenMode::kRead, &error), nullptr);
  EXPECT_EQ(m.SetReadOnly(R"(C:\Work\a.txt)", false), kErrorSuccess);
  EXPECT_EQ(m.RemoveFile(R"(C:\Work\a.txt)"), kErrorSuccess);
}

TEST_F(FilesTest, ErrorCodes) {
  std::string data;
  std::vector<DirEntry> entries;
  WinError error = 0;
  // A missing file in a directory that exists gives kErrorFileNotFound, while a missing parent
  // directory gives kErrorPathNotFound.
  EXPECT_EQ(m.ReadFile(R"(C:\Work\missing.txt)", &data), kErrorFileNotFound);
  EXPECT_EQ(m.ReadFile(R"(C:\NoDir\missing.txt)", &data), kErrorPathNotFound);
  // Reading a directory as a file is refused with kErrorAccessDenied.
  EXPECT_EQ(m.ReadFile(R"(C:\Work\Sub)", &data), kErrorAccessDenied);
  EXPECT_EQ(m.ReadFile(R"(C:\Work\a<b)", &data), kErrorInvalidName);
  // A path with no drive letter gives kErrorBadPathname.
  EXPECT_EQ(m.ReadFile(R"(Work\a.txt)", &data), kErrorBadPathname);
  // A drive letter that was never configured counts as a missing path.
  EXPECT_EQ(m.ReadFile(R"(Q:\a.txt)", &data), kErrorPathNotFound);
  EXPECT_EQ(m.WriteFile(R"(C:\NoDir\x.txt)", "x"), kErrorPathNotFound);
  EXPECT_EQ(m.WriteFile(R"(C:\Work\Sub)", "x"), kErrorAccessDenied);
  EXPECT_EQ(m.WriteFile(R"(R:\x.txt)", "x"), kErrorWriteProtect);
  EXPECT_EQ(m.CreateDirectories(R"(R:\dir)"), kErrorWriteProtect);

  EXPECT_EQ(m.RemoveDirectory(R"(C:\Work)"), kErrorDirNotEmpty);
  EXPECT_EQ(m.RemoveDirectory(R"(C:\Work\a.txt)"), kErrorDirectory);
  EXPECT_EQ(m.RemoveDirectory(R"(C:\Work\none)"), kErrorFileNotFound);
  // The root of a drive can't be removed, even when it holds nothing that blocks it.
  EXPECT_EQ(m.RemoveDirectory(R"(C:\)"), kErrorAccessDenied);
  EXPECT_EQ(m.RemoveDirectory(R"(C:\work\sub)"), kErrorSuccess);
  EXPECT_EQ(m.RemoveFile(R"(C:\Work)"), kErrorAccessDenied);
  EXPECT_EQ(m.RemoveFile(R"(C:\Work\none)"), kErrorFileNotFound);
  EXPECT_EQ(m.ListDirectory(R"(C:\none)", &entries), kErrorPathNotFound);
  EXPECT_EQ(m.ListDirectory(R"(C:\Work\a.txt)", &entries), kErrorDirectory);

  EXPECT_EQ(m.CreateDirectories(R"(C:\Work\a.txt)"), kErrorAlreadyExists);
  // A file in the middle of the path is treated as a missing directory.
  EXPECT_EQ(m.CreateDirectories(R"(C:\Work\a.txt\below)"), kErrorPathNotFound);
  EXPECT_EQ(m.CreateDirectories(R"(C:\work\New\Deep\er)"), kErrorSuccess);
  // Asking again in another case succeeds without creating anything, and the host keeps the
  // spelling from the first call.
  EXPECT_EQ(m.CreateDirectories(R"(C:\WORK\new\deep\ER)"), kErrorSuccess);
  EXPECT_TRUE(fs::is_directory(tm.root() + "/drives/c/Work/New/Deep/er"));

  EXPECT_EQ(m.OpenFile(R"(C:\Work\none)", OpenMode::kRead, &error), nullptr);
  EXPECT_EQ(error, kErrorFileNotFound);
  EXPECT_EQ(m.OpenFile(R"(C:\NoDir\none)", OpenMode::kCreateAlways, &error), nullptr);
  EXPECT_EQ(error, kErrorPathNotFound);
}

TEST_F(FilesTest, Rename) {
  ASSERT_EQ(m.WriteFile(R"(C:\Work\b.txt)", "bravo"), kErrorSuccess);
  // A target that differs only by case counts as an existing file when replace is false.
  EXPECT_EQ(m.Rename(R"(C:\Work\a.txt)", R"(C:\Work\B.TXT)", false), kErrorAlreadyExists);
  EXPECT_EQ(m.Rename(R"(C:\Work\none)", R"(C:\Work\c.txt)", false), kErrorFileNotFound);
  EXPECT_EQ(m.Rename(R"(C:\Work\a.txt)", R"(C:\NoDir\c.txt)", false), kErrorPathNotFound);
  // Even with replace set, a file can't replace a directory or a read-only file.
  EXPECT_EQ(m.Rename(R"(C:\Work\a.txt)", R"(C:\Work\Sub)", true), kErrorAccessDenied);
  ASSERT_EQ(m.SetReadOnly(R"(C:\Work\b.txt)", true), kErrorSuccess);
  EXPECT_EQ(m.Rename(R"(C:\Work\a.txt)", R"(C:\Work\b.txt)", true), kErrorAccessDenied);
  ASSERT_EQ(m.SetReadOnly(R"(C:\Work\b.txt)", false), kErrorSuccess);

  EXPECT_EQ(m.Rename(R"(C:\Work\a.txt)", R"(C:\Work\b.txt)", true), kErrorSuccess);
  std::string data;
  EXPECT_EQ(m.ReadFile(R"(C:\Work\b.txt)", &data), kErrorSuccess);
  EXPECT_EQ(data, "alpha");
  EXPECT_EQ(m.GetAttributes(R"(C:\Work\a.txt)"), kInvalidFileAttributes);

  // A change of case only renames the file to the new spelling.
  EXPECT_EQ(m.Rename(R"(C:\Work\b.txt)", R"(C:\Work\Bravo.TXT)", false), kErrorSuccess);
  // The file on the host now has the spelling BRAVO.txt, with no copy left under the older
  // spelling.
  EXPECT_EQ(m.Rename(R"(C:\Work\bravo.txt)", R"(C:\Work\BRAVO.txt)", false), kErrorSuccess);
  EXPECT_TRUE(fs::exists(tm.root() + "/drives/c/Work/BRAVO.txt"));
  EXPECT_FALSE(fs::exists(tm.root() + "/drives/c/Work/Bravo.TXT"));
  // Directories move too.
  EXPECT_EQ(m.Rename(R"(C:\Work\Sub)", R"(C:\Moved)", false), kErrorSuccess);
  EXPECT_EQ(m.GetAttributes(R"(C:\Moved)"), kFileAttributeDirectory);
}

TEST_F(FilesTest, OpenFileGivesPositionalIo) {
  WinError error = 1;
  std::unique_ptr<File> file = m.OpenFile(R"(C:\Work\data.bin)", OpenMode::kCreateAlways, &error);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(error, kErrorSuccess);
  // Writing at offset 10 in an empty file leaves a gap of 10 bytes that reads back as zeros, and
  // the size becomes 10 + 4 = 14.
  EXPECT_EQ(file->WriteAt(10, "tail", 4), kErrorSuccess);
  EXPECT_EQ(file->WriteAt(0, "head", 4), kErrorSuccess);
  uint64_t size = 0;
  EXPECT_EQ(file->Size(&size), kErrorSuccess);
  EXPECT_EQ(size, 14u);
  char buffer[32];
  size_t read = 0;
  // Reading from 8 returns the two zero gap bytes and then "tail", 6 bytes in all, although the
  // buffer holds 32.
  EXPECT_EQ(file->ReadAt(8, buffer, sizeof(buffer), &read), kErrorSuccess);
  EXPECT_EQ(std::string(buffer, read), std::string("\0\0tail", 6));
  // A read past the end succeeds and reads 0 bytes.
  EXPECT_EQ(file->ReadAt(100, buffer, sizeof(buffer), &read), kErrorSuccess);
  EXPECT_EQ(read, 0u);
  // After truncating to 4 only "head" is left.
  EXPECT_EQ(file->Truncate(4), kErrorSuccess);
  EXPECT_EQ(file->Sync(), kErrorSuccess);
  // Resetting closes the file before it is opened again, and each later assignment closes the File
  // it replaces.
  file.reset();

  // kOpenAlways finds the existing file by a name in another case and keeps its contents.
  file = m.OpenFile(R"(C:\Work\DATA.bin)", OpenMode::kOpenAlways, &error);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Size(&size), kErrorSuccess);
  EXPECT_EQ(size, 4u);  // kept
  file = m.OpenFile(R"(C:\Work\data.bin)", OpenMode::kRead, &error);
  ASSERT_NE(file, nullptr);
  // A handle opened with kRead refuses writes.
  EXPECT_EQ(file->WriteAt(0, "x", 1), kErrorAccessDenied);
  file = m.OpenFile(R"(C:\Work\data.bin)", OpenMode::kCreateAlways, &error);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Size(&size), kErrorSuccess);
  EXPECT_EQ(size, 0u);  // truncated
}

// A private file is new, its owner's alone and startable by it, whatever the umask would allow.
TEST_F(FilesTest, PrivateFilesAreNewAndTheOwnersAlone) {
  // With the umask cleared, the 0700 mode seen below can only come from OpenFile itself; the old
  // umask is restored at once.
  const mode_t saved = umask(0);
  WinError error = 1;
  std::unique_ptr<File> file =
      m.OpenFile(R"(C:\Work\private.exe)", OpenMode::kCreatePrivate, &error);
  umask(saved);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(error, kErrorSuccess);
  EXPECT_EQ(file->WriteAt(0, "data", 4), kErrorSuccess);
  // owner_all is read, write and execute for the owner alone.
  EXPECT_EQ(fs::status(tm.HostPath(R"(C:\Work\private.exe)")).permissions(), fs::perms::owner_all);
  // Never an existing name, nor a link someone left there.
  EXPECT_EQ(m.OpenFile(R"(C:\Work\a.txt)", OpenMode::kCreatePrivate, &error), nullptr);
  EXPECT_EQ(error, kErrorFileExists);
  // The link points to a name that doesn't exist, so a plain exists check would miss it.
  fs::create_symlink(tm.HostPath(R"(C:\Work\missing)"), tm.HostPath(R"(C:\Work\dangling)"));
  EXPECT_EQ(m.OpenFile(R"(C:\Work\dangling)", OpenMode::kCreatePrivate, &error), nullptr);
  EXPECT_EQ(error, kErrorFileExists);
}

TEST_F(FilesTest, FreeBytes) {
  TestMachine pinned({{"drives", {{"C", {{"free_bytes", 123456789}}}}}});
  uint64_t bytes = 0;
  EXPECT_EQ(pinned.machine().FreeBytes(R"(C:\)", &bytes), kErrorSuccess);
  EXPECT_EQ(bytes, 123456789u);
  // A pinned free space still needs a path that exists.
  EXPECT_EQ(pinned.machine().FreeBytes(R"(C:\Missing)", &bytes), kErrorPathNotFound);

  // Unpinned: the host's statvfs of the drive directory.
  struct statvfs vfs;
  ASSERT_EQ(statvfs((tm.root() + "/drives/c").c_str(), &vfs), 0);
  EXPECT_EQ(m.FreeBytes(R"(C:\Work)", &bytes), kErrorSuccess);
  const uint64_t expected = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  // The tolerance of 64 MiB allows for free space on the host changing between the statvfs call
  // and FreeBytes.
  EXPECT_NEAR(static_cast<double>(bytes), static_cast<double>(expected), 64.0 * 1024 * 1024);
}

// A wrapper fails one chosen operation; everything else reaches the machine underneath.
class FailingRename : public MachineWrapper {
 public:
  using MachineWrapper::MachineWrapper;
  // Every rename through this wrapper fails with kErrorDiskFull, and no call reaches the wrapped
  // machine.
  WinError Rename(std::string_view, std::string_view, bool) override { return kErrorDiskFull; }
};

TEST_F(FilesTest, WrapperFailsOneOperation) {
  {
    // While scoped is alive, Current() returns the wrapper, which wraps m.
    ScopedMachine scoped(std::make_unique<FailingRename>(&m));
    EXPECT_EQ(Current().Rename(R"(C:\Work\a.txt)", R"(C:\Work\b.txt)", true), kErrorDiskFull);
    EXPECT_EQ(Current().WriteFile(R"(C:\Work\c.txt)", "c"), kErrorSuccess);
  }
  // Once the scope ends, Current() no longer goes through the wrapper, so the same rename now
  // succeeds.
  EXPECT_EQ(Current().Rename(R"(C:\Work\a.txt)", R"(C:\Work\b.txt)", true), kErrorSuccess);
  // The write made through the wrapper reached m.
  EXPECT_EQ(m.GetAttributes(R"(C:\Work\c.txt)"), kFileAttributeNormal);
}

}  // namespace
}  // namespace platform
