/*
 * Tests a SQLite-backed registry store: values come back byte for byte, names match without regard
 * to case but keep their first spelling, failures use Windows error codes, and enumeration follows
 * a fixed order. Further tests cover concurrent writers and cached reads. The fixture makes a
 * fresh temporary directory and opens one store on a database file inside it. Tests that need a
 * second connection call OpenStore again. Tests that fork drop their own store first, and each
 * child opens its own.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/linux/registry_store_sqlite.h"
#include "platform/win_error.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr Hive kLM = Hive::kLocalMachine;

class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array;
    // afterwards it holds the name of the directory it created.
    char tmpl[] = "/tmp/pelorin-registry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
  }
  void TearDown() override {
    // The connection is closed before its database files are removed from under it.
    store_.reset();
    fs::remove_all(dir_);
  }

  // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
  // void; a failed open therefore yields null, which callers check.
  std::unique_ptr<RegistryStore> OpenStore() {
    std::string error;
    auto store = RegistryStore::Open(DbPath(), &error);
    EXPECT_NE(store, nullptr) << error;
    return store;
  }
  std::string DbPath() const { return dir_ + "/registry.db"; }

  // Lists the sub-key names of a LocalMachine key in the store's own order; a failing call is
  // recorded as a test failure and whatever was filled is returned.
  std::vector<std::string> Keys(std::string_view key) {
    std::vector<std::string> names;
    EXPECT_EQ(store_->EnumKeys(kLM, key, &names), kErrorSuccess);
    return names;
  }
  // Keeps only the names from EnumValues, in the order the store returned them, so tests can check
  // ordering.
  std::vector<std::string> ValueNames(std::string_view key) {
    std::vector<std::pair<std::string, RegValue>> values;
    EXPECT_EQ(store_->EnumValues(kLM, key, &values), kErrorSuccess);
    std::vector<std::string> names;
    for (auto& [name, value] : values) names.push_back(name);
    return names;
  }

  std::string dir_;
  std::unique_ptr<RegistryStore> store_;
};

RegValue Value(RegType type, std::vector<uint8_t> data) { return {type, std::move(data)}; }

// Several cases are malformed on purpose (an odd-sized string, a four-byte Qword, type 0x12345),
// so the store must neither validate nor normalise data by type.
TEST_F(RegistryStoreTest, StoresEveryTypeByteForByte) {
  const struct {
    const char* name;
    RegValue value;
  } cases[] = {
      {"Sz", Value(RegType::kSz, {'P', 0, 'e', 0, 0, 0})},
      {"SzWithoutTerminator", Value(RegType::kSz, {'P', 0, 'e', 0})},
      {"SzOddSize", Value(RegType::kSz, {'P', 0, 'e'})},
      {"ExpandSz", Value(RegType::kExpandSz, {'%', 0, 'X', 0, '%', 0, 0, 0})},
      {"Dword", Value(RegType::kDword, {0x0A, 0, 0, 0})},
      {"Qword", Value(RegType::kQword, {0xD0, 0x07, 0, 0, 0, 0, 0, 0x80})},
      {"QwordTooShort", Value(RegType::kQword, {1, 2, 3, 4})},
      {"Binary", Value(RegType::kBinary, {0x00, 0xFF, 0x00, 0x7F})},
      {"EmptyBinary", Value(RegType::kBinary, {})},
      {"MultiSz", Value(RegType::kMultiSz, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0})},
      {"None", Value(RegType::kNone, {})},
      {"UnknownType", Value(static_cast<RegType>(0x12345), {9})},
  };
  ASSERT_EQ(store_->CreateKey(kLM, "SOFTWARE\\Types"), kErrorSuccess);
  for (const auto& c : cases) {
    ASSERT_EQ(store_->SetValue(kLM, "SOFTWARE\\Types", c.name, c.value), kErrorSuccess) << c.name;
  }
  // Read back through a second connection, so nothing comes from a cache.
  auto other = OpenStore();
  for (const auto& c : cases) {
    // Pre-filled with another type and a sentinel byte, so a query that left the output untouched
    // cannot pass.
    RegValue read{RegType::kBinary, {0xEE}};
    ASSERT_EQ(other->QueryValue(kLM, "SOFTWARE\\Types", c.name, &read), kErrorSuccess) << c.name;
    EXPECT_EQ(read.type, c.value.type) << c.name;
    EXPECT_EQ(read.data, c.value.data) << c.name;
  }
}

TEST_F(RegistryStoreTest, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  ASSERT_EQ(store_->CreateKey(kLM, "SOFTWARE\\Veltrix\\Ärger"), kErrorSuccess);
  // Each existing component is matched in a different case; only the last component, Сеть, is new,
  // and the stored spellings of the others stay as first created.
  ASSERT_EQ(store_->CreateKey(kLM, "software\\VELTRIX\\äRGER\\Сеть"), kErrorSuccess);
  EXPECT_TRUE(store_->KeyExists(kLM, "Software\\veltrix\\ÄRGER\\сЕТЬ"));
  EXPECT_EQ(Keys(""), std::vector<std::string>{"SOFTWARE"});
  EXPECT_EQ(Keys("SOFTWARE\\Veltrix"), std::vector<std::string>{"Ärger"});

  ASSERT_EQ(store_->SetValue(kLM, "SOFTWARE\\Veltrix", "InstallPath", Value(RegType::kSz, {1})),
            kErrorSuccess);
  // Writing under a differently cased name overwrites the value, here changing its type to Dword,
  // while enumeration still reports the spelling "InstallPath".
  ASSERT_EQ(store_->SetValue(kLM, "software\\veltrix", "INSTALLPATH", Value(RegType::kDword, {2})),
            kErrorSuccess);
  RegValue read;
  ASSERT_EQ(store_->QueryValue(kLM, "SOFTWARE\\VELTRIX", "installpath", &read), kErrorSuccess);
  EXPECT_EQ(read.type, RegType::kDword);
  EXPECT_EQ(read.data, std::vector<uint8_t>{2});
  EXPECT_EQ(ValueNames("SOFTWARE\\Veltrix"), std::vector<std::string>{"InstallPath"});

  // Hives are separate trees.
  EXPECT_FALSE(store_->KeyExists(Hive::kCurrentUser, "SOFTWARE\\Veltrix"));
}

// Folding upper-cases letters with a one-to-one capital, including Latin, Greek and Cyrillic ones;
// both sigma forms become Σ, while ß, other scripts, emoji and invalid bytes pass through
// unchanged.
TEST(FoldRegistryName, FoldsLettersAndKeepsEverythingElse) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Software_x1", "SOFTWARE_X1"},
      {"ärger ÿ", "ÄRGER Ÿ"},
      {"ąćęłń", "ĄĆĘŁŃ"},
      {"σς", "ΣΣ"},
      {"сеть ё", "СЕТЬ Ё"},
      {"ß 名称 😀", "ß 名称 😀"},    // no one-to-one upper case, other
                                   // scripts, 4-byte sequences
      {"a\xff\xc3", "A\xff\xc3"},  // bytes that are not UTF-8 stay as they are
  };
  for (const auto& c : cases) EXPECT_EQ(FoldRegistryName(c.in), c.out) << c.in;
}

TEST_F(RegistryStoreTest, ErrorsAreTheWindowsOnes) {
  ASSERT_EQ(store_->CreateKey(kLM, "SOFTWARE\\Parent\\Child"), kErrorSuccess);
  ASSERT_EQ(store_->SetValue(kLM, "SOFTWARE\\Parent", "v", Value(RegType::kSz, {0, 0})),
            kErrorSuccess);
  RegValue read;
  EXPECT_EQ(store_->QueryValue(kLM, "SOFTWARE\\Missing", "v", &read), kErrorFileNotFound);
  EXPECT_EQ(store_->QueryValue(kLM, "SOFTWARE\\Parent", "missing", &read), kErrorFileNotFound);
  EXPECT_EQ(store_->SetValue(kLM, "SOFTWARE\\Missing", "v", read), kErrorFileNotFound);
  EXPECT_EQ(store_->DeleteValue(kLM, "SOFTWARE\\Parent", "missing"), kErrorFileNotFound);
  EXPECT_EQ(store_->DeleteKey(kLM, "SOFTWARE\\Missing"), kErrorFileNotFound);
  std::vector<std::string> names;
  EXPECT_EQ(store_->EnumKeys(kLM, "SOFTWARE\\Missing", &names), kErrorFileNotFound);
  // A doubled backslash makes an empty component and a leading one an empty first component; both
  // are refused as bad paths.
  EXPECT_EQ(store_->CreateKey(kLM, "SOFTWARE\\\\Empty"), kErrorBadPathname);
  EXPECT_EQ(store_->CreateKey(kLM, "\\SOFTWARE"), kErrorBadPathname);

  // A key with sub-keys stays, values and all; the hive root never goes.
  EXPECT_EQ(store_->DeleteKey(kLM, "SOFTWARE\\Parent"), kErrorAccessDenied);
  EXPECT_EQ(store_->QueryValue(kLM, "SOFTWARE\\Parent", "v", &read), kErrorSuccess);
  EXPECT_EQ(store_->DeleteKey(kLM, ""), kErrorAccessDenied);

  EXPECT_EQ(store_->DeleteKey(kLM, "software\\parent\\CHILD"), kErrorSuccess);
  // A single trailing backslash is accepted and names the same key.
  EXPECT_EQ(store_->DeleteKey(kLM, "SOFTWARE\\Parent\\"), kErrorSuccess);
  EXPECT_FALSE(store_->KeyExists(kLM, "SOFTWARE\\Parent"));
  // A key made again under the same name starts empty.
  ASSERT_EQ(store_->CreateKey(kLM, "SOFTWARE\\Parent"), kErrorSuccess);
  EXPECT_EQ(store_->QueryValue(kLM, "SOFTWARE\\Parent", "v", &read), kErrorFileNotFound);
}

// The folded names are A, A1, B, C and _X; A sorts before A1 as its prefix, and '_' (0x5F) comes
// after 'Z' (0x5A).
TEST_F(RegistryStoreTest, EnumeratesKeysByFoldedNameAndValuesByCreation) {
  for (const char* key : {"b", "_x", "A", "C", "a1"}) {
    ASSERT_EQ(store_->CreateKey(kLM, std::string("K\\") + key), kErrorSuccess);
  }
  // Windows sorts by the upper-cased name, so "_" (0x5F) comes after every letter.
  EXPECT_EQ(Keys("K"), (std::vector<std::string>{"A", "a1", "b", "C", "_x"}));

  for (const char* name : {"zeta", "", "Alpha", "mid"}) {
    ASSERT_EQ(store_->SetValue(kLM, "K", name, Value(RegType::kSz, {0, 0})), kErrorSuccess);
  }
  // Overwriting "zeta" as ZETA keeps its place; deleting "alpha" and setting it again moves it to
  // the end, giving zeta, "", mid, Alpha.
  ASSERT_EQ(store_->SetValue(kLM, "K", "ZETA", Value(RegType::kDword, {1, 0, 0, 0})),
            kErrorSuccess);
  ASSERT_EQ(store_->DeleteValue(kLM, "K", "alpha"), kErrorSuccess);
  ASSERT_EQ(store_->SetValue(kLM, "K", "Alpha", Value(RegType::kSz, {0, 0})), kErrorSuccess);
  EXPECT_EQ(ValueNames("K"), (std::vector<std::string>{"zeta", "", "mid", "Alpha"}));
}

TEST_F(RegistryStoreTest, ThreadsShareOneStore) {
  ASSERT_EQ(store_->CreateKey(kLM, "Threads"), kErrorSuccess);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread writes only its own key; an ASSERT failing inside the lambda ends that thread's
    // loop and is recorded as a failure.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 100; ++i) {
        const std::string key = "Threads\\t" + std::to_string(t);
        ASSERT_EQ(store_->CreateKey(kLM, key), kErrorSuccess);
        ASSERT_EQ(store_->SetValue(kLM, key, "v" + std::to_string(i), Value(RegType::kDword, {1})),
                  kErrorSuccess);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(ValueNames("Threads\\t" + std::to_string(t)).size(), 100u);
}

// Two processes write into the same key (and create the same sub-keys) at once; every write of
// both must be there afterwards.
TEST_F(RegistryStoreTest, TwoProcessesWritingAtOnceLoseNothing) {
  // Both children call CreateKey on k0 to k9 over and over, so creating a key that already exists
  // must succeed, and the 2000 value names never collide.
  constexpr int kWrites = 1000;
  // No parent connection is carried across fork.
  store_.reset();  // the children open their own connections; the parent's is not shared
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string error;
      auto store = RegistryStore::Open(DbPath(), &error);
      // A failed open counts as one failure and skips the loop.
      int failures = store ? 0 : 1;
      for (int i = 0; store && i < kWrites; ++i) {
        const std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
        // Any non-zero result counts as one failure.
        failures += store->CreateKey(kLM, "SOFTWARE\\Shared\\k" + std::to_string(i % 10)) != 0;
        failures += store->SetValue(kLM, "SOFTWARE\\Shared", name,
                                    Value(RegType::kQword, {uint8_t(i), uint8_t(i >> 8), 0, 0, 0, 0,
                                                            0, uint8_t(p)})) != 0;
      }
      // _exit ends the child without running atexit handlers or static destructors, so the child
      // never runs the parent's test-framework teardown.
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer saw an error";
  }
  store_ = OpenStore();
  std::vector<std::pair<std::string, RegValue>> values;
  ASSERT_EQ(store_->EnumValues(kLM, "SOFTWARE\\Shared", &values), kErrorSuccess);
  EXPECT_EQ(values.size(), 2u * kWrites);
  EXPECT_EQ(Keys("SOFTWARE\\Shared").size(), 10u);
  RegValue read;
  ASSERT_EQ(store_->QueryValue(kLM, "SOFTWARE\\Shared", "p1-999", &read), kErrorSuccess);
  // i = 999 is 0x03E7, giving low bytes 0xE7 and 0x03; the last byte is the writer index p = 1.
  EXPECT_EQ(read.data, (std::vector<uint8_t>{0xE7, 0x03, 0, 0, 0, 0, 0, 1}));
}

// Little-endian encoding, for example 300 (0x12C) gives {0x2C, 0x01, 0, 0, 0, 0, 0, 0}.
RegValue Qword(uint64_t n) {
  RegValue value{RegType::kQword, std::vector<uint8_t>(8)};
  for (int i = 0; i < 8; ++i) value.data[i] = static_cast<uint8_t>(n >> (8 * i));
  return value;
}

// Reads are cached; each round another process rewrites a value with one of the same size,
// creates or deletes a second one (so "not found" answers must go stale too) and now and then
// restarts the WAL — the writes that leave file sizes as they were. The reader has just read the
// old state each time, and must see the new one the moment the writer has answered.
TEST_F(RegistryStoreTest, CachedReadsSeeEveryWriteOfAnotherProcess) {
  constexpr int kRounds = 300;
  ASSERT_EQ(store_->CreateKey(kLM, "SOFTWARE\\Cache"), kErrorSuccess);
  ASSERT_EQ(store_->SetValue(kLM, "SOFTWARE\\Cache", "v", Qword(0)), kErrorSuccess);
  store_.reset();  // no connection of ours crosses the fork
  // to_writer carries the round number to the child, and to_reader carries its one-byte 'y' or 'n'
  // answer back.
  int to_writer[2], to_reader[2];
  ASSERT_EQ(pipe(to_writer), 0);
  ASSERT_EQ(pipe(to_reader), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Unused pipe ends are closed in both processes, so closing to_writer[1] in the parent later
    // gives the child end-of-file and ends its loop.
    close(to_writer[1]);
    close(to_reader[0]);
    std::string error;
    auto store = RegistryStore::Open(DbPath(), &error);
    int round = 0;
    while (store && read(to_writer[0], &round, sizeof round) == sizeof round) {
      bool ok = store->SetValue(kLM, "SOFTWARE\\Cache", "v", Qword(round)) == kErrorSuccess;
      // Odd rounds create "odd" and even rounds delete it; the first deletion comes in round 2,
      // after round 1 has created it, so it always finds the value.
      ok &= (round % 2 ? store->SetValue(kLM, "SOFTWARE\\Cache", "odd", Qword(1))
                       : store->DeleteValue(kLM, "SOFTWARE\\Cache", "odd")) == kErrorSuccess;
      // In rounds 9, 19, 29 and so on, a separate raw connection truncates the WAL.
      if (round % 10 == 9) {
        SQLite::Database raw(DbPath(), SQLite::OPEN_READWRITE);
        raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      }
      const char done = ok ? 'y' : 'n';
      if (write(to_reader[1], &done, 1) != 1) break;
    }
    _exit(store ? 0 : 1);
  }
  close(to_writer[0]);
  close(to_reader[1]);
  store_ = OpenStore();
  // The test only means something if the parent's store caches reads, so that is checked first.
  ASSERT_TRUE(static_cast<SqliteRegistryStore*>(store_.get())->caching());
  RegValue read_back;
  for (int round = 1; round <= kRounds; ++round) {
    // Fill the cache with the state before the round.
    ASSERT_EQ(store_->QueryValue(kLM, "SOFTWARE\\Cache", "v", &read_back), kErrorSuccess);
    ASSERT_EQ(read_back.data, Qword(round - 1).data);
    // With a null output the query serves as a presence check; after round r − 1, "odd" exists
    // exactly when r − 1 is odd.
    ASSERT_EQ(store_->QueryValue(kLM, "SOFTWARE\\Cache", "ODD", nullptr),
              (round - 1) % 2 ? kErrorSuccess : kErrorFileNotFound);
    char done = 0;
    ASSERT_EQ(write(to_writer[1], &round, sizeof round), static_cast<ssize_t>(sizeof round));
    // Blocks until the writer has answered, so every read below happens after that round's writes
    // have returned.
    ASSERT_EQ(read(to_reader[0], &done, 1), 1);
    ASSERT_EQ(done, 'y') << "the writer failed in round " << round;
    // A different case and a trailing backslash, so the cached entry must be found through the
    // folded path.
    ASSERT_EQ(store_->QueryValue(kLM, "software\\cache\\", "V", &read_back), kErrorSuccess);
    ASSERT_EQ(read_back.data, Qword(round).data) << "stale value in round " << round;
    ASSERT_EQ(store_->QueryValue(kLM, "SOFTWARE\\Cache", "odd", nullptr),
              round % 2 ? kErrorSuccess : kErrorFileNotFound)
        << "stale presence in round " << round;
  }
  // Closing the write end gives the child end-of-file, so it exits.
  close(to_writer[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The same within one process: our own writes, and those of a second store on the same file.
TEST_F(RegistryStoreTest, CachedReadsSeeOwnWritesAndThoseOfAnotherConnection) {
  auto other = OpenStore();
  ASSERT_EQ(store_->CreateKey(kLM, "SOFTWARE\\Cache"), kErrorSuccess);
  RegValue read_back;
  // Caches a "not found" for v before the value exists.
  EXPECT_EQ(store_->QueryValue(kLM, "SOFTWARE\\Cache", "v", &read_back), kErrorFileNotFound);
  ASSERT_EQ(store_->SetValue(kLM, "SOFTWARE\\Cache", "v", Qword(1)), kErrorSuccess);
  ASSERT_EQ(store_->QueryValue(kLM, "SOFTWARE\\Cache", "v", &read_back), kErrorSuccess);
  EXPECT_EQ(read_back.data, Qword(1).data);
  ASSERT_EQ(other->SetValue(kLM, "SOFTWARE\\Cache", "v", Qword(2)), kErrorSuccess);
  ASSERT_EQ(store_->QueryValue(kLM, "SOFTWARE\\Cache", "v", &read_back), kErrorSuccess);
  EXPECT_EQ(read_back.data, Qword(2).data);
  // The key has values but no sub-keys, so deleting it is allowed, and its value must then read as
  // missing.
  ASSERT_EQ(other->DeleteKey(kLM, "SOFTWARE\\Cache"), kErrorSuccess);
  EXPECT_EQ(store_->QueryValue(kLM, "SOFTWARE\\Cache", "v", &read_back), kErrorFileNotFound);
  EXPECT_EQ(read_back.data, Qword(2).data) << "a failed read leaves the output alone";
}

TEST_F(RegistryStoreTest, KeepsDataAcrossReopenAndRefusesAFileThatIsNoDatabase) {
  ASSERT_EQ(store_->CreateKey(kLM, "SOFTWARE\\Kept"), kErrorSuccess);
  ASSERT_EQ(store_->SetValue(kLM, "SOFTWARE\\Kept", "v", Value(RegType::kDword, {7, 0, 0, 0})),
            kErrorSuccess);
  // Opening again goes to the same file, so the value must come from disk, not from the old
  // connection.
  store_ = OpenStore();
  RegValue read;
  ASSERT_EQ(store_->QueryValue(kLM, "SOFTWARE\\Kept", "v", &read), kErrorSuccess);
  EXPECT_EQ(read.data, (std::vector<uint8_t>{7, 0, 0, 0}));

  const std::string junk = dir_ + "/junk.db";
  // 4096 bytes of 'x' are not a SQLite file; Open must refuse it and name the path in its error.
  std::ofstream(junk) << std::string(4096, 'x');
  std::string error;
  EXPECT_EQ(RegistryStore::Open(junk, &error), nullptr);
  EXPECT_NE(error.find(junk), std::string::npos) << error;
}

}  // namespace
}  // namespace platform
