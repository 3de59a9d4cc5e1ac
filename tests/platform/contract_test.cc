// The machine contract (platform/machine.h), checked the same way against both hosts: the Linux
// machine over its directory and the Win32 machine over Windows itself (run under Wine). Only
// Windows-form paths, registry keys and kernel-object names appear here.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "contract_machine.h"
#include "ipc/channel.h"
#include "ipc/ipc_packet.h"
#include "platform/shared_memory.h"
#include "platform/text.h"

namespace contract {
namespace {

using platform::Hive;
using platform::RegType;
using platform::RegValue;

// The standard Windows attribute bits for read-only and directory, tested against GetAttributes
// results.
constexpr uint32_t kAttributeReadOnly = 0x1;
constexpr uint32_t kAttributeDirectory = 0x10;

class ContractTest : public ::testing::Test {
 protected:
  platform::Machine& m() { return machine_.machine(); }
  std::string Path(const std::string& name) const { return machine_.scratch() + "\\" + name; }
  // With no name this gives the scratch key itself, otherwise a subkey of it.
  std::string Key(const std::string& name = "") const {
    return name.empty() ? machine_.scratch_key() : machine_.scratch_key() + "\\" + name;
  }

  ContractMachine machine_;
};

// A REG_SZ value whose bytes come from ToRegSz.
RegValue Sz(const std::string& text) { return {RegType::kSz, platform::ToRegSz(text)}; }

TEST_F(ContractTest, FilesRoundTripAndNamesIgnoreCase) {
  ASSERT_EQ(m().CreateDirectories(Path(R"(Deep\Er\Dir)")), 0u);
  EXPECT_EQ(m().CreateDirectories(Path(R"(Deep\Er\Dir)")), 0u);  // exists: still success
  // CRLF, a lone LF and non-ASCII text together check that files store bytes unchanged, with no
  // newline translation.
  const std::string text = "línea 1\r\n第二行\n";
  ASSERT_EQ(m().WriteFile(Path(R"(Deep\Notes.TXT)"), text), 0u);
  std::string read;
  // The file was written as Deep\Notes.TXT and is read back under other letter cases.
  ASSERT_EQ(m().ReadFile(Path(R"(deep\notes.txt)"), &read), 0u);
  EXPECT_EQ(read, text);
  EXPECT_TRUE(m().GetAttributes(Path("DEEP")) & kAttributeDirectory);
  EXPECT_EQ(m().GetAttributes(Path("missing")), platform::kInvalidFileAttributes);

  std::vector<platform::DirEntry> entries;
  ASSERT_EQ(m().ListDirectory(Path("Deep"), &entries), 0u);
  std::map<std::string, std::pair<bool, uint64_t>> listed;
  // Keyed by name, the listing compares without depending on order. Directories report size 0.
  for (const auto& e : entries) listed[e.name] = {e.is_directory, e.size};
  const std::map<std::string, std::pair<bool, uint64_t>> expected = {
      {"Er", {true, 0}}, {"Notes.TXT", {false, text.size()}}};
  EXPECT_EQ(listed, expected);  // names as stored, no "." or ".."
}

TEST_F(ContractTest, FileErrorsAreWindowsErrors) {
  std::string data;
  EXPECT_EQ(m().ReadFile(Path("missing.txt"), &data), platform::kErrorFileNotFound);
  EXPECT_EQ(m().RemoveFile(Path("missing.txt")), platform::kErrorFileNotFound);
  EXPECT_EQ(m().WriteFile(Path(R"(no\such\dir\x.txt)"), "x"), platform::kErrorPathNotFound);

  ASSERT_EQ(m().WriteFile(Path("a.txt"), "a"), 0u);
  ASSERT_EQ(m().WriteFile(Path("b.txt"), "b"), 0u);
  // Without replace, an existing target is refused. With replace, a.txt takes b.txt's place, so
  // b.txt then holds "a".
  EXPECT_EQ(m().Rename(Path("a.txt"), Path("b.txt"), false), platform::kErrorAlreadyExists);
  ASSERT_EQ(m().Rename(Path("a.txt"), Path("b.txt"), true), 0u);
  ASSERT_EQ(m().ReadFile(Path("b.txt"), &data), 0u);
  EXPECT_EQ(data, "a");

  ASSERT_EQ(m().CreateDirectories(Path("full")), 0u);
  ASSERT_EQ(m().WriteFile(Path(R"(full\f)"), "f"), 0u);
  EXPECT_EQ(m().RemoveDirectory(Path("full")), platform::kErrorDirNotEmpty);

  platform::WinError error = 0;
  // kCreatePrivate fails on an existing file, returning null and setting error.
  EXPECT_EQ(m().OpenFile(Path("b.txt"), platform::OpenMode::kCreatePrivate, &error), nullptr);
  EXPECT_EQ(error, platform::kErrorFileExists);

  ASSERT_EQ(m().SetReadOnly(Path("b.txt"), true), 0u);
  EXPECT_TRUE(m().GetAttributes(Path("b.txt")) & kAttributeReadOnly);
  // The write is checked only where read-only is enforced; under Wine only the attribute is
  // checked.
  if (machine_.EnforcesReadOnly()) {
    EXPECT_EQ(m().WriteFile(Path("b.txt"), "no"), platform::kErrorAccessDenied);
  }
  // The attribute is cleared before RemoveFile, so the removal does not depend on read-only
  // handling.
  ASSERT_EQ(m().SetReadOnly(Path("b.txt"), false), 0u);
  EXPECT_EQ(m().RemoveFile(Path("b.txt")), 0u);
}

TEST_F(ContractTest, AppendingHandlesNeverOverwriteEachOther) {
  platform::WinError error = 0;
  auto first = m().OpenFile(Path("log.txt"), platform::OpenMode::kAppend, &error);
  auto second = m().OpenFile(Path("log.txt"), platform::OpenMode::kAppend, &error);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // With kAppend every write goes to the current end, whatever offset is given, so the three
  // writes land in call order.
  ASSERT_EQ(first->WriteAt(0, "one\n", 4), 0u);
  ASSERT_EQ(second->WriteAt(0, "two\n", 4), 0u);  // the offset does not matter
  ASSERT_EQ(first->WriteAt(0, "three\n", 6), 0u);
  // Both handles are closed before the file is read back.
  first.reset();
  second.reset();
  std::string data;
  ASSERT_EQ(m().ReadFile(Path("log.txt"), &data), 0u);
  EXPECT_EQ(data, "one\ntwo\nthree\n");

  auto file = m().OpenFile(Path("log.txt"), platform::OpenMode::kReadWrite, &error);
  ASSERT_NE(file, nullptr);
  uint64_t size = 0;
  // Truncate(3) keeps the first three bytes, "one".
  ASSERT_EQ(file->Truncate(3), 0u);
  ASSERT_EQ(file->Size(&size), 0u);
  EXPECT_EQ(size, 3u);
}

TEST_F(ContractTest, KnownFoldersAndTheSystemDriveExist) {
  for (auto folder : {platform::KnownFolder::kProgramFiles, platform::KnownFolder::kRoamingAppData,
                      platform::KnownFolder::kTemp, platform::KnownFolder::kDesktop,
                      platform::KnownFolder::kCommonPrograms, platform::KnownFolder::kSystem32}) {
    std::optional<std::string> path = m().KnownFolderPath(folder);
    ASSERT_TRUE(path.has_value()) << static_cast<int>(folder);
    // substr(1, 2) checks the drive form, such as "C:\\".
    EXPECT_EQ(path->substr(1, 2), ":\\") << *path;
    m().CreateDirectories(*path);  // a fresh Wine prefix or machine may not have made it yet
    EXPECT_TRUE(m().GetAttributes(*path) & kAttributeDirectory) << *path;
  }
  // The mask has one bit per drive letter starting at A, so C is bit 2.
  EXPECT_TRUE(m().LogicalDriveMask() & (1u << ('C' - 'A')));
  std::optional<platform::DriveInfo> c = m().Drive('C');
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->type, platform::DriveType::kFixed);
  uint64_t free_bytes = 0;
  // Path("") is the scratch directory with a trailing backslash.
  EXPECT_EQ(m().FreeBytes(Path(""), &free_bytes), 0u);
  EXPECT_GT(free_bytes, 0u);
}

TEST_F(ContractTest, RegistryKeepsTypedBytesAndIgnoresCase) {
  ASSERT_EQ(m().RegCreateKey(Hive::kCurrentUser, Key(R"(Product\Sub)")), 0u);
  EXPECT_TRUE(m().RegKeyExists(Hive::kCurrentUser, Key(R"(PRODUCT\sub)")));
  // Setting a value under a key that does not exist fails with kErrorFileNotFound instead of
  // creating the key.
  EXPECT_EQ(m().RegSetValue(Hive::kCurrentUser, Key("Nowhere"), "v", Sz("x")),
            platform::kErrorFileNotFound);

  // The values cover the default (empty) name, a string, 4-byte and 8-byte integers, raw binary
  // and an unterminated string. Each must come back with its type and bytes unchanged.
  const std::vector<std::pair<std::string, RegValue>> values = {
      {"", Sz("default")},
      {"Version", Sz("2.1.0.5")},
      {"Count", {RegType::kDword, {1, 2, 3, 4}}},
      {"Big", {RegType::kQword, {1, 2, 3, 4, 5, 6, 7, 8}}},
      {"Blob", {RegType::kBinary, {0, 255, 0}}},
      {"Unterminated", {RegType::kSz, {'a', 0}}},  // kept as stored; readers refuse it
  };
  for (const auto& [name, value] : values) {
    ASSERT_EQ(m().RegSetValue(Hive::kCurrentUser, Key("Product"), name, value), 0u) << name;
  }
  for (const auto& [name, value] : values) {
    RegValue read;
    // Each value is read under the uppercased key by its lowercased name, so both lookups ignore
    // case.
    ASSERT_EQ(m().RegQueryValue(Hive::kCurrentUser, Key("PRODUCT"), platform::ToLowerAscii(name),
                                &read),
              0u)
        << name;
    EXPECT_EQ(read.type, value.type) << name;
    EXPECT_EQ(read.data, value.data) << name;
  }
  std::vector<std::pair<std::string, RegValue>> listed;
  ASSERT_EQ(m().RegEnumValues(Hive::kCurrentUser, Key("Product"), &listed), 0u);
  std::set<std::string> names;
  for (const auto& entry : listed) names.insert(entry.first);
  EXPECT_EQ(names, (std::set<std::string>{"", "Version", "Count", "Big", "Blob", "Unterminated"}));

  RegValue missing;
  EXPECT_EQ(m().RegQueryValue(Hive::kCurrentUser, Key("Product"), "Absent", &missing),
            platform::kErrorFileNotFound);
  ASSERT_EQ(m().RegDeleteValue(Hive::kCurrentUser, Key("Product"), "version"), 0u);
  EXPECT_EQ(m().RegQueryValue(Hive::kCurrentUser, Key("Product"), "Version", &missing),
            platform::kErrorFileNotFound);

  std::vector<std::string> keys;
  ASSERT_EQ(m().RegEnumKeys(Hive::kCurrentUser, Key("Product"), &keys), 0u);
  EXPECT_EQ(keys, std::vector<std::string>{"Sub"});
  // A key with a subkey cannot be deleted, so Sub goes first.
  EXPECT_EQ(m().RegDeleteKey(Hive::kCurrentUser, Key("Product")), platform::kErrorAccessDenied);
  ASSERT_EQ(m().RegDeleteKey(Hive::kCurrentUser, Key(R"(Product\Sub)")), 0u);
  ASSERT_EQ(m().RegDeleteKey(Hive::kCurrentUser, Key("Product")), 0u);
  EXPECT_FALSE(m().RegKeyExists(Hive::kCurrentUser, Key("Product")));
}

std::string UniqueName(const std::string& stem) {
  // The steady_clock tick count makes names differ between tests and runs on the same machine.
  return stem + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST_F(ContractTest, MutexesLiveWhileAnyProcessHoldsThem) {
  const std::string name = "Local\\" + UniqueName("pelorin-contract");
  std::unique_ptr<platform::MutexHandle> first, second, opened;
  bool existed = true;
  // Owned at creation and new, so existed is false. The second create finds it and reports
  // existed.
  ASSERT_EQ(m().CreateMutex(name, true, &first, &existed), 0u);
  EXPECT_FALSE(existed);
  ASSERT_EQ(m().CreateMutex(name, false, &second, &existed), 0u);
  EXPECT_TRUE(existed);
  EXPECT_EQ(m().OpenMutex(name, &opened), 0u);
  first.reset();
  second.reset();
  opened.reset();
  // Once all three handles are closed the mutex no longer exists.
  EXPECT_EQ(m().OpenMutex(name, &opened), platform::kErrorFileNotFound);

  // Held by another process: it exists for this one, and ends with that process.
  const std::string ready = Path("ready.txt");
  platform::StartOptions hold;
  hold.file = machine_.HelperPath();
  // The helper creates and owns the mutex, writes "0" or "1" to ready, and holds it for 1500 ms.
  hold.parameters = "hold-mutex \"" + name + "\" \"" + ready + "\" 1500";
  hold.wait = false;
  uint32_t exit_code = 0;
  ASSERT_EQ(m().StartProcess(hold, &exit_code), 0u);
  std::string flag;
  // It waits up to 200 × 50 ms, 10 s, for the ready file. "0" means the helper created the mutex
  // afresh.
  for (int i = 0; i < 200 && m().ReadFile(ready, &flag) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(flag, "0");
  EXPECT_EQ(m().OpenMutex(name, &opened), 0u);
  opened.reset();
  platform::WinError gone = 0;
  // It polls until OpenMutex fails, at most 10 s, well past the helper's 1500 ms hold, then
  // expects the mutex to be gone.
  for (int i = 0; i < 200; ++i) {
    gone = m().OpenMutex(name, &opened);
    opened.reset();
    if (gone != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(gone, platform::kErrorFileNotFound);
}

TEST_F(ContractTest, ProgramsGetTheirArgumentsDirectoryAndExitCode) {
  platform::StartOptions start;
  start.file = machine_.HelperPath();
  start.wait = true;
  // wait_ms bounds how long each waited start may take.
  start.wait_ms = 60000;
  uint32_t exit_code = 0;
  start.parameters = "exit 7";
  ASSERT_EQ(m().StartProcess(start, &exit_code), 0u);
  EXPECT_EQ(exit_code, 7u);

  // The Windows rules: quotes group, backslashes are literal unless they precede a quote.
  ASSERT_EQ(m().CreateDirectories(Path("work dir")), 0u);
  const std::string out = Path("args.json");
  start.parameters = "args \"" + out + R"(" plain "two words" C:\dir\ "say \"hi\"" 中文)";
  start.directory = Path("work dir");
  ASSERT_EQ(m().StartProcess(start, &exit_code), 0u);
  ASSERT_EQ(exit_code, 0u);
  std::string text;
  ASSERT_EQ(m().ReadFile(out, &text), 0u);
  const nlohmann::json written = nlohmann::json::parse(text);
  EXPECT_EQ(written["argv"], (std::vector<std::string>{"plain", "two words", R"(C:\dir\)",
                                                        "say \"hi\"", "中文"}));
  // The reported working directory may differ in letter case, so it is compared ignoring case.
  EXPECT_TRUE(platform::EqualsIgnoreCase(written["cwd"].get<std::string>(), Path("work dir")))
      << written["cwd"];

  start.file = Path("missing.exe");
  start.parameters.clear();
  // Parameters and directory are cleared so that only the missing file decides the result.
  start.directory.clear();
  EXPECT_EQ(m().StartProcess(start, &exit_code), platform::kErrorFileNotFound);
}

// A waited-for program that its caller gives up on is ended at once, not at the end of the wait.
TEST_F(ContractTest, AWaitedProgramEndsWhenItsCallerCancels) {
  const std::string name = "Local\\" + UniqueName("pelorin-cancel");
  const std::string ready = Path("cancel-ready.txt");
  platform::StartOptions start;
  start.file = machine_.HelperPath();
  start.parameters = "hold-mutex \"" + name + "\" \"" + ready + "\" 30000";
  start.wait = true;
  start.wait_ms = 60000;
  // Cancelled once the program holds its mutex, so the mutex shows whether it still runs.
  start.cancelled = [&] {
    std::string flag;
    return m().ReadFile(ready, &flag) == 0 && !flag.empty();
  };
  const auto started = std::chrono::steady_clock::now();
  uint32_t exit_code = 99;
  EXPECT_EQ(m().StartProcess(start, &exit_code), platform::kErrorCancelled);
  // The helper would hold its mutex for 30 s. Returning within 20 s, with the mutex gone, shows
  // the program was ended and not merely left behind.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  std::unique_ptr<platform::MutexHandle> opened;
  EXPECT_EQ(m().OpenMutex(name, &opened), platform::kErrorFileNotFound);
}

// A program checked through an open file starts only while its path still names that file.
TEST_F(ContractTest, AHeldImageStartsOnlyWhileItsPathNamesIt) {
  std::string bytes;
  ASSERT_EQ(m().ReadFile(machine_.HelperPath(), &bytes), 0u);
  const std::string checked = Path("Checked.exe");
  ASSERT_EQ(m().WriteFile(checked, bytes), 0u);
  ASSERT_EQ(m().SetExecutable(checked, true), 0u);
  platform::WinError error = 1;
  std::unique_ptr<platform::File> held = m().OpenFile(checked, platform::OpenMode::kRead, &error);
  ASSERT_NE(held, nullptr) << error;
  platform::StartOptions start;
  start.file = checked;
  start.parameters = "exit 5";
  start.wait = true;
  start.wait_ms = 60000;
  // image ties the start to the open handle held, so the program runs only while its path still
  // names that file.
  start.image = held.get();
  uint32_t exit_code = 0;
  ASSERT_EQ(m().StartProcess(start, &exit_code), 0u);
  EXPECT_EQ(exit_code, 5u);

  // Another file under the same name since the check.
  ASSERT_EQ(m().Rename(checked, Path("Old.exe"), false), 0u);
  ASSERT_EQ(m().WriteFile(checked, bytes), 0u);
  ASSERT_EQ(m().SetExecutable(checked, true), 0u);
  exit_code = 12345;
  EXPECT_EQ(m().StartProcess(start, &exit_code), platform::kErrorAccessDenied);
  // The refused start still overwrites the exit code, setting the 12345 sentinel to 0.
  EXPECT_EQ(exit_code, 0u);
}

TEST_F(ContractTest, HiddenProgramsAreCapturedAndBounded) {
  std::string output;
  uint32_t exit_code = 99;
  ASSERT_EQ(m().RunHidden(machine_.HelperPath(), "print \"hello there\"",
                          std::chrono::seconds(60), &output, &exit_code),
            0u);
  EXPECT_EQ(output, "hello there");
  EXPECT_EQ(exit_code, 0u);

  const auto started = std::chrono::steady_clock::now();
  // The 300 ms limit ends the 30 s sleep with kErrorTimeout, well within the 20 s bound.
  EXPECT_EQ(m().RunHidden(machine_.HelperPath(), "sleep 30000", std::chrono::milliseconds(300),
                          &output, &exit_code),
            platform::kErrorTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(ContractTest, TheProcessListAndLibrariesAnswerTheWindowsWay) {
  EXPECT_NE(m().ModulePath().find(":\\"), std::string::npos) << m().ModulePath();
  // A started program is listed under its executable's file name while it runs.
  const std::string helper = machine_.HelperPath();
  // The file name is everything after the last backslash, and process names are compared ignoring
  // case.
  const std::string helper_name = helper.substr(helper.rfind('\\') + 1);
  platform::StartOptions start;
  start.file = helper;
  start.parameters = "sleep 3000";
  uint32_t exit_code = 0;
  ASSERT_EQ(m().StartProcess(start, &exit_code), 0u);
  bool listed = false;
  // It polls up to 100 × 20 ms for the helper to be listed during its 3 s sleep.
  for (int i = 0; i < 100 && !listed; ++i) {
    for (const auto& process : m().Processes()) {
      listed = listed || platform::EqualsIgnoreCase(process.exe_name, helper_name);
    }
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(listed) << helper_name;

  platform::WinError error = 0;
  std::string detail;
  EXPECT_EQ(m().LoadLibrary(Path("missing.dll"), &error, &detail), nullptr);
  // A missing file gives a host-dependent error, which MissingLibraryError supplies. A text file
  // gives kErrorBadExeFormat on both hosts.
  EXPECT_EQ(error, machine_.MissingLibraryError()) << detail;
  ASSERT_EQ(m().WriteFile(Path("text.dll"), "not a library"), 0u);
  EXPECT_EQ(m().LoadLibrary(Path("text.dll"), &error, &detail), nullptr);
  EXPECT_EQ(error, platform::kErrorBadExeFormat) << detail;
}

TEST_F(ContractTest, SharedMemoryIsOneSegmentPerName) {
  const std::string name = UniqueName("contract");
  int initialised = 0;
  // init counts its calls and puts a shared mutex at the segment's start. Only the open that
  // creates the segment runs it.
  auto init = [&](platform::SharedMemory& segment) {
    ++initialised;
    return segment.InitMutex(reinterpret_cast<platform::SharedMutex*>(segment.base()));
  };
  platform::WinError error = 0;
  std::string detail;
  auto first = m().OpenSharedMemory(platform::Namespace::kLocal, name, 4096, init, &error, &detail);
  ASSERT_NE(first, nullptr) << detail;
  auto second =
      m().OpenSharedMemory(platform::Namespace::kLocal, name, 4096, init, &error, &detail);
  ASSERT_NE(second, nullptr) << detail;
  EXPECT_EQ(initialised, 1);
  // The same name in the Local and Global namespaces must map to different segments.
  EXPECT_NE(m().SharedMemoryName(platform::Namespace::kLocal, name),
            m().SharedMemoryName(platform::Namespace::kGlobal, name));

  auto* mutex = reinterpret_cast<platform::SharedMutex*>(first->base());
  const auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  ASSERT_EQ(first->LockMutex(mutex, soon), platform::SharedLock::kLocked);
  // Bytes written through first at offset 1024 are read back through second, showing both opens
  // map one segment.
  std::memcpy(first->base() + 1024, "shared", 6);
  first->UnlockMutex(mutex);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(second->base()) + 1024, 6), "shared");

  // A word one open waits on is woken by the other.
  auto* word = reinterpret_cast<std::atomic<uint32_t>*>(second->base() + 2048);
  // The waker sets the word through the other open after 100 ms, then wakes its waiters.
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reinterpret_cast<std::atomic<uint32_t>*>(first->base() + 2048)->store(1);
    first->WakeAll(reinterpret_cast<std::atomic<uint32_t>*>(first->base() + 2048));
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The value is rechecked after each wait, since WaitWhileEqual may return before the store. The
  // loop ends at the 10 s deadline at the latest.
  while (word->load() == 0 && std::chrono::steady_clock::now() < deadline) {
    second->WaitWhileEqual(word, 0, deadline);
  }
  waker.join();
  EXPECT_EQ(word->load(), 1u);

  // A mark held by one open is visible to the other, which cannot take it until DropMark releases
  // it.
  ASSERT_TRUE(first->HoldMark(3));
  EXPECT_TRUE(second->MarkHeldByOther(3));
  EXPECT_FALSE(second->HoldMark(3));
  first->DropMark(3);
  EXPECT_FALSE(second->MarkHeldByOther(3));
}

// A packet from another process arrives whole on a channel of this machine, in the namespace the
// product uses for its rights: Local always, Global where the process runs elevated.
TEST_F(ContractTest, APacketPassesBetweenTwoProcesses) {
  std::vector<platform::Namespace> spaces = {platform::Namespace::kLocal};
  // Global is tried only when elevated, because the product uses that namespace only for elevated
  // processes.
  if (m().IsElevated()) spaces.push_back(platform::Namespace::kGlobal);
  for (const platform::Namespace ns : spaces) {
    const bool global = ns == platform::Namespace::kGlobal;
    SCOPED_TRACE(global ? "global" : "local");
    const std::string name = UniqueName("AppStore");
    std::string error;
    // The receiver is opened before the helper starts, so the helper's send has a receiver to
    // accept it. Exit code 0 means it was accepted.
    auto receiver = ipc::Channel::Open(ns, name, ipc::ChannelMode::kReceiver, &error);
    ASSERT_NE(receiver, nullptr) << error;
    platform::StartOptions send;
    send.file = machine_.HelperPath();
    send.parameters =
        fmt::format("send-packet {} {} \"进度 42\"", global ? "global" : "local", name);
    send.wait = true;
    send.wait_ms = 60000;
    uint32_t exit_code = 99;
    ASSERT_EQ(m().StartProcess(send, &exit_code), 0u);
    EXPECT_EQ(exit_code, 0u);
    std::string message;
    ASSERT_TRUE(receiver->Receive(&message, std::chrono::seconds(10)));
    const std::optional<ipc::IpcPacket> packet = ipc::FromWire(message);
    ASSERT_TRUE(packet.has_value()) << message;
    EXPECT_EQ(packet->msg_id, 80001);
    EXPECT_EQ(packet->data, "进度 42");
    // from_process_id is the helper's own id, so it must differ from this process's id.
    EXPECT_NE(packet->from_process_id.value_or(0), uint64_t{m().CurrentProcessId()});
  }
}

}  // namespace
}  // namespace contract
