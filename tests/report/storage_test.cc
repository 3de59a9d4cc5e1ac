// The analytics queue on disk: its table and journal mode, the reset of rows a dead process left
// marked, the retry rule and order of loads, and the failures that must not stop anything.

#include "report/storage.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>

#include "platform/current_machine.h"
#include "support/test_machine.h"

namespace lumora {
namespace {

// Every test opens the queue under this directory and key; with them StoragePath gives
// C:\q\qd_TESTKEY_0e.db, as the first test checks.
constexpr char kDir[] = "C:\\q";
constexpr char kKey[] = "TESTKEY";

// Whole seconds since the epoch. The retry cases subtract their seconds_since_failure from this
// value before storing it as last_upload_failed_time.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class StorageTest : public ::testing::Test {
 protected:
  // Host-side path of the queue file, so the tests can open it with SQLiteCpp directly and seed or
  // inspect rows without going through RequestStorage.
  std::string HostDb() { return machine_.HostPath(StoragePath(kDir, kKey)); }
  // Rows as another run would have left them.
  void Insert(int report_count, int64_t last_failed, int running, const std::string& content,
              int priority = 0) {
    // The lumora_events table must already exist, so callers run Init or create the table by hand
    // first. Each call takes the next AUTOINCREMENT id, which lets the retry test expect ids 1 to
    // 8 in case order. event_time is always 5, and the content is bound as a blob of its exact
    // byte length.
    SQLite::Database db(HostDb(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    SQLite::Statement s(db,
                        "INSERT INTO lumora_events (event_code, priority, report_count, "
                        "event_time, event_content, last_upload_failed_time, running) VALUES "
                        "('e', ?, ?, 5, ?, ?, ?)");
    s.bind(1, priority);
    s.bind(2, report_count);
    s.bind(3, content.data(), static_cast<int>(content.size()));
    s.bind(4, last_failed);
    s.bind(5, running);
    s.exec();
  }
  int Count(const std::string& where) {
    // Read-only, so counting never changes the flags that the storage under test depends on.
    SQLite::Database db(HostDb(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT COUNT(*) FROM lumora_events WHERE " + where).getInt();
  }
  std::vector<int64_t> Ids(const std::vector<RequestPtr>& loaded) {
    // Ids in load order, so one EXPECT_EQ checks both which rows came back and their sequence.
    std::vector<int64_t> ids;
    for (const auto& r : loaded) ids.push_back(r->id);
    return ids;
  }

  pelorin_test::TestMachine machine_;
};

TEST_F(StorageTest, FreshDatabaseRecordsUpdatesAndDeletes) {
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(kDir, kKey));
  EXPECT_EQ(storage.path(), "C:\\q\\qd_TESTKEY_0e.db");
  {
    SQLite::Database db(HostDb(), SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  }
  LumoraRequest request;
  // A quoting payload as the event code and a value with quotes and non-ASCII text. Both must come
  // back byte for byte, which holds only if they are bound rather than spliced into SQL.
  request.event_code = "install'; DROP TABLE lumora_events; --";
  request.event_time = 1700000000000;
  request.params = {{"k", "v \"quoted\" 中文"}};
  // With true the row is stored already marked running with no failure time, and request.id is
  // filled in.
  ASSERT_TRUE(storage.RecordRequest(request, true));
  EXPECT_GT(request.id, 0);
  EXPECT_EQ(Count("running = 1 AND last_upload_failed_time = 0"), 1);
  {
    SQLite::Database db(HostDb(), SQLite::OPEN_READONLY);
    SQLite::Statement s(db, "SELECT event_code, event_content FROM lumora_events");
    ASSERT_TRUE(s.executeStep());
    EXPECT_EQ(s.getColumn(0).getString(), request.event_code);
    EXPECT_EQ(s.getColumn(1).getString(), "{\"k\":\"v \\\"quoted\\\" 中文\"}");
  }
  request.report_count = 2;
  request.params["report_count"] = "2";
  // UpdateRequest records a failure time but keeps the row marked running, so this process still
  // holds it. UpdateFailedRequest then clears running, which makes the row loadable again.
  ASSERT_TRUE(storage.UpdateRequest(request));
  EXPECT_EQ(Count("report_count = 2 AND running = 1 AND last_upload_failed_time > 0"), 1);
  request.report_count = 3;
  ASSERT_TRUE(storage.UpdateFailedRequest(request));
  EXPECT_EQ(Count("report_count = 3 AND running = 0"), 1);
  EXPECT_TRUE(storage.DeleteRequest(request.id));
  EXPECT_FALSE(storage.DeleteRequest(request.id));  // already gone
}

TEST_F(StorageTest, AnotherProcessOfTheSameKeyKeepsItsFlags) {
  // The claim another running process of this key would hold.
  std::unique_ptr<platform::MutexHandle> claim;
  bool existed = false;
  // While the per-key named mutex is held, Init treats the key as used by a live process, so it
  // leaves running flags alone and the marked row is never loaded.
  platform::Current().CreateMutex("TLumoraClient_TESTKEY", true, &claim, &existed);
  ASSERT_TRUE(claim);
  {
    // A separate instance only creates the table, so Insert has somewhere to write.
    RequestStorage create;
    ASSERT_TRUE(create.Init(kDir, kKey));
  }
  Insert(1, 0, 1, R"({"a":"1"})");
  RequestStorage second;
  ASSERT_TRUE(second.Init(kDir, kKey));
  EXPECT_EQ(Count("running = 1"), 1);
  EXPECT_TRUE(second.LoadPendingRequests().empty());
}

TEST_F(StorageTest, StaleFlagsAreResetWhenNoOtherProcessRuns) {
  // The table as a crashed run left it, before this process ever opened the queue.
  platform::Current().CreateDirectories(kDir);
  {
    SQLite::Database db(HostDb(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // The storage's schema, created by hand so that the first Init of this process finds a row
    // already marked running while no claim is held.
    db.exec(
        "CREATE TABLE IF NOT EXISTS lumora_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code "
        "TEXT,priority INTEGER,report_count INTEGER,event_time BIGINT,event_content "
        "BLOB,last_upload_failed_time INTEGER,running INTEGER)");
  }
  Insert(1, 0, 1, R"({"a":"1"})");
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(kDir, kKey));
  // With no other process holding the key, Init cleared the stale flag; the load then marks the
  // row running again.
  EXPECT_EQ(Count("running = 0"), 1);
  auto loaded = storage.LoadPendingRequests();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]->params.at("a"), "1");
  EXPECT_EQ(loaded[0]->report_count, 1u);
  EXPECT_EQ(loaded[0]->event_time, 5);
  EXPECT_FALSE(loaded[0]->content.empty());  // rebuilt and encoded
  EXPECT_EQ(Count("running = 1"), 1);
}

TEST_F(StorageTest, RetryRuleAndOrderOfLoads) {
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(kDir, kKey));
  const int64_t now = Now();
  struct Case {
    int report_count;
    int64_t seconds_since_failure;
    bool due;
  } cases[] = {
      {9, 0, true},    {12, 99, false}, {12, 102, true}, {15, 168, false},
      {15, 171, true}, {3, 0, true},    {10, 63, false}, {10, 66, true},
  };
  // Rows under 10 attempts are due at once. From 10 on, the wait grows with report_count, and each
  // pair of cases brackets it within three seconds: 10 attempts is not due at 63 s but is at 66 s,
  // 12 at 99/102 s, 15 at 168/171 s.
  for (const Case& c : cases) Insert(c.report_count, now - c.seconds_since_failure, 0, "{}");
  auto loaded = storage.LoadPendingRequests();
  std::vector<int64_t> expected;
  // Case i is row i + 1, so the due rows 1, 3, 5, 6 and 8 must load in ascending id.
  for (size_t i = 0; i < std::size(cases); ++i)
    if (cases[i].due) expected.push_back(static_cast<int64_t>(i + 1));
  EXPECT_EQ(Ids(loaded), expected);
  EXPECT_TRUE(storage.LoadPendingRequests().empty());  // all due rows are held now

  // Twelve due rows: the ten oldest first, higher priority before them.
  for (int i = 0; i < 12; ++i) Insert(0, 0, 0, "{}");
  Insert(0, 0, 0, "{}", /*priority=*/5);
  // This load returns ten rows: id 21 leads for its priority, then ids 9 through 17 by age, while
  // 18 to 20 wait for a later load.
  loaded = storage.LoadPendingRequests();
  ASSERT_EQ(loaded.size(), 10u);
  EXPECT_EQ(loaded[0]->id, 21);
  EXPECT_EQ(loaded[1]->id, 9);
  EXPECT_EQ(loaded[9]->id, 17);
}

TEST_F(StorageTest, AnUnreadableRowFailsOneLoadAndIsRemoved) {
  RequestStorage storage;
  ASSERT_TRUE(storage.Init(kDir, kKey));
  Insert(0, 0, 0, R"({"ok":"1"})");
  Insert(0, 0, 0, R"(["not", "an", "object"])");
  Insert(0, 0, 0, R"({"ok":"3"})");
  // One row that cannot be rebuilt empties the whole load instead of being skipped; the next load
  // then returns the two good rows.
  EXPECT_TRUE(storage.LoadPendingRequests().empty());
  EXPECT_EQ(Count("running = 0"), 2);  // rolled back: nothing stays marked
  EXPECT_EQ(Count("id = 2"), 0);       // the row that can never be rebuilt is gone
  EXPECT_EQ(Ids(storage.LoadPendingRequests()), (std::vector<int64_t>{1, 3}));
}

TEST_F(StorageTest, ACorruptOrUnwritableFileIsNotUsable) {
  platform::Current().CreateDirectories(kDir);
  {
    std::ofstream corrupt(HostDb());
    corrupt << std::string(4096, 'Z');
  }
  // After a failed Init the object stays closed; recording fails and loading returns nothing.
  RequestStorage corrupt;
  std::string why;
  EXPECT_FALSE(corrupt.Init(kDir, kKey, &why));
  EXPECT_NE(why.find("not a database"), std::string::npos) << why;
  EXPECT_FALSE(corrupt.is_open());
  LumoraRequest request;
  EXPECT_FALSE(corrupt.RecordRequest(request, true));
  EXPECT_TRUE(corrupt.LoadPendingRequests().empty());

  // A directory in the file's place.
  RequestStorage blocked;
  // A directory at the file's path also makes Init fail.
  platform::Current().CreateDirectories("C:\\r\\qd_TESTKEY_0e.db");
  EXPECT_FALSE(blocked.Init("C:\\r", kKey));
}

}  // namespace
}  // namespace lumora
