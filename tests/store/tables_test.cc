/*
 * Tests the SQLite-backed store tables against a simulated machine. ConfigTable must round-trip
 * plain and encrypted rows, OemTable caches update info per channel, InstallStateTable keeps one
 * row per package, and PartnerRecorder sets bits in a registry counter. The fixture initialises
 * product paths and holds a TestMachine whose HostPath maps Windows paths onto host files. That
 * lets RawColumn open the same database file directly and check what a table really stored. A
 * CountingMachine is installed through ScopedMachine so the counter test can count registry
 * writes.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <atomic>

#include "common/product_paths.h"
#include "common/registry.h"
#include "platform/current_machine.h"
#include "platform/machine_wrapper.h"
#include "store/config_table.h"
#include "store/install_state_table.h"
#include "store/oem_table.h"
#include "support/test_machine.h"

namespace {

using config_table::ConfigRecord;
using config_table::ConfigTable;

// Two device identifiers: a value encrypted under the first must read back differently under the
// second.
constexpr char kDeviceId[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr char kOtherDeviceId[] = "a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5";
// A Windows-style path that the tables resolve through the test machine, and that RawColumn
// resolves through HostPath to the same host file.
constexpr char kDbPath[] = "C:\\ProgramData\\test\\db\\OTable.db";

class StoreTest : public ::testing::Test {
 protected:
  // Product paths must be initialised before a default-constructed table asks DbDir for its
  // location.
  void SetUp() override { ProductPaths::Instance().Init("Pelorin"); }

  // Reads a column of the row of `key` straight from the file, bypassing the table.
  std::string RawColumn(const std::string& key, const std::string& column) {
    SQLite::Database db(machine_.HostPath(kDbPath));
    SQLite::Statement query(db, "SELECT " + column + " FROM configs WHERE key=?");
    query.bind(1, key);
    // `column` is spliced into the SQL text, so callers pass fixed column names; the key is bound.
    // "<no row>" is returned when no row matches, which is distinct from every value the tests
    // compare against.
    return query.executeStep() ? query.getColumn(0).getString() : "<no row>";
  }

  // Simulated machine whose file system holds every database the tests open.
  pelorin_test::TestMachine machine_;
};

TEST_F(StoreTest, ConfigRowsRoundTripAndEncryptedValuesAreBoundToTheDevice) {
  ConfigTable table(kDbPath, kDeviceId);
  ASSERT_TRUE(table.is_open()) << table.open_error();
  const std::string secret = "{\"token\":\"t0p\",\"n\":1}";
  ASSERT_TRUE(table.Set({"plain", "v1", false, "{\"a\":1}"}));
  ASSERT_TRUE(table.Set({"secret", "v2", true, secret}));

  ConfigRecord plain = table.Get("plain");
  EXPECT_TRUE(plain.found);
  EXPECT_EQ(plain.value, "v1");
  EXPECT_FALSE(plain.encrypt);
  EXPECT_EQ(plain.json_data, "{\"a\":1}");

  ConfigRecord got = table.Get("secret");
  EXPECT_TRUE(got.found);
  EXPECT_TRUE(got.encrypt);
  EXPECT_EQ(got.json_data, secret);
  // The raw json_data of an encrypted row must differ from the plaintext and contain only Base64
  // characters, so encryption happens before the row is written.
  const std::string stored = RawColumn("secret", "json_data");
  EXPECT_NE(stored, secret);
  EXPECT_EQ(
      stored.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
      std::string::npos)
      << stored;

  // The same file read on a machine with another identifier.
  ConfigTable foreign(kDbPath, kOtherDeviceId);
  // The row is still found under the other identifier, but its value decrypts to something else,
  // so the key depends on the device identifier.
  ConfigRecord elsewhere = foreign.Get("secret");
  EXPECT_TRUE(elsewhere.found);
  EXPECT_NE(elsewhere.json_data, secret);

  // Replacing and deleting.
  ASSERT_TRUE(table.Set({"plain", "v3", false, ""}));
  EXPECT_EQ(table.Get("plain").value, "v3");
  table.Delete("plain");
  EXPECT_FALSE(table.Get("plain").found);
  // A key that was never set gives found == false rather than an error.
  EXPECT_FALSE(table.Get("never set").found);
}

TEST_F(StoreTest, KeysAreBoundNotSpliced) {
  ConfigTable table(kDbPath, kDeviceId);
  // If this key were spliced into the SQL text, the condition would match every row.
  const std::string hostile = "x' OR '1'='1";
  ASSERT_TRUE(table.Set({"a", "1", false, ""}));
  // Get and Delete with the hostile key must touch nothing, so row "a" survives; the same text can
  // also be stored and read back as a literal key.
  EXPECT_FALSE(table.Get(hostile).found);
  table.Delete(hostile);
  EXPECT_TRUE(table.Get("a").found);
  ASSERT_TRUE(table.Set({hostile, "2", false, ""}));
  EXPECT_EQ(table.Get(hostile).value, "2");
}

TEST_F(StoreTest, DatabaseThatDidNotOpenReportsFailure) {
  // A directory stands where the database file should be.
  ASSERT_EQ(machine_.machine().CreateDirectories("C:\\db\\OTable.db"), 0u);
  // For each path the tables stay closed, and every operation fails or returns empty without
  // throwing.
  for (const char* path : {"C:\\db\\OTable.db", "Q:\\nowhere\\OTable.db"}) {
    ConfigTable table(path, kDeviceId);
    EXPECT_FALSE(table.is_open()) << path;
    EXPECT_FALSE(table.Set({"k", "v", false, ""}));
    EXPECT_FALSE(table.Get("k").found);
    table.Delete("k");  // no effect, no crash
    InstallStateTable states(path);
    // A closed InstallStateTable refuses Save and loads no rows.
    EXPECT_FALSE(states.Save(AppInstallState{}));
    EXPECT_TRUE(states.LoadAll().empty());
  }
}

TEST_F(StoreTest, ClientUpdateInfoIsCachedPerChannel) {
  oem::OemTable table(kDbPath, kDeviceId);
  const nlohmann::json info = {{"version", "2.1.0.5"},
                               {"exp_id", "e1"},
                               {"components",
                                {{{"size", 1024},
                                  {"type", 1},
                                  {"name", "Pelorin"},
                                  {"url", "https://h/p.7z"},
                                  {"md5", "00ff"},
                                  {"version", "2.1.0.5"}}}}};
  table.SaveClientUpdateInfo(2300200001, info);
  // The cache key is the channel number appended to a fixed prefix; the value is stored as
  // unencrypted JSON text.
  EXPECT_EQ(RawColumn("oem.channel.client_update_info.2300200001", "value"), info.dump());
  EXPECT_EQ(RawColumn("oem.channel.client_update_info.2300200001", "encrypt"), "0");
  EXPECT_EQ(table.LoadClientUpdateInfo(2300200001), info);
  // A channel never saved loads as an empty (falsy) result.
  EXPECT_FALSE(table.LoadClientUpdateInfo(1));
  // A row under channel 7's key that holds text which is not JSON also loads as empty rather than
  // throwing.
  table.Set({oem::OemTable::ClientUpdateInfoKey(7), "not json", false, ""});
  EXPECT_FALSE(table.LoadClientUpdateInfo(7));
  table.DeleteClientUpdateInfo(2300200001);
  EXPECT_FALSE(table.LoadClientUpdateInfo(2300200001));
}

TEST_F(StoreTest, DefaultTablesLieInTheProductDatabaseDirectory) {
  // The default constructors place the files under ProductPaths' DbDir, which is why SetUp
  // initialises the paths first.
  oem::OemTable table;  // keyed by this machine's device identifier
  ASSERT_TRUE(table.is_open()) << table.open_error();
  InstallStateTable states;
  ASSERT_TRUE(states.is_open()) << states.open_error();
  EXPECT_EQ(table.path(), ProductPaths::Instance().DbDir() + "\\OTable.db");
  EXPECT_EQ(states.path(), ProductPaths::Instance().DbDir() + "\\install_states.db");
  EXPECT_TRUE(std::filesystem::exists(machine_.HostPath(table.path())));
  // Encryption under this machine's own identifier still round-trips.
  EXPECT_TRUE(table.Set({"k", "v", true, "secret"}));
  EXPECT_EQ(table.Get("k").json_data, "secret");
}

TEST_F(StoreTest, InstallStatesReplacePerPackageAndReadBackTolerantly) {
  InstallStateTable table("C:\\db\\install_states.db");
  ASSERT_TRUE(table.is_open()) << table.open_error();
  AppInstallState first;
  first.pkgname = "com.example.a";
  first.status = "active";
  first.code = 3;
  // `second` has the same package as `first`, so saving it must replace first's row: status
  // "complete" and no code.
  AppInstallState second = first;
  second.status = "complete";
  second.code.reset();
  ASSERT_TRUE(table.Save(first));
  ASSERT_TRUE(table.Save(second));
  AppInstallState b;
  b.pkgname = "com.example.b";
  ASSERT_TRUE(table.Save(b));
  {
    // Rows written by other programs: an integer engineProgress, a foreign text, wrong kinds.
    SQLite::Database db(machine_.HostPath("C:\\db\\install_states.db"), SQLite::OPEN_READWRITE);
    // Rows inserted straight into the table with mismatched kinds: an integer engineProgress, a
    // string gameType, a numeric percent, and row "d" whose text is not JSON.
    db.exec(
        "INSERT INTO install_states (package_name,install_state) VALUES "
        "('c','{\"pkgname\":\"c\",\"engineProgress\":1,\"gameType\":\"x\",\"percent\":5}'),"
        "('d','not json')");
  }
  // "d" is dropped, so three rows remain, in the order a, b, c.
  std::vector<AppInstallState> rows = table.LoadAll();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].pkgname, "com.example.a");
  EXPECT_EQ(rows[0].status, "complete");
  EXPECT_FALSE(rows[0].code);
  EXPECT_EQ(rows[1].pkgname, "com.example.b");
  EXPECT_EQ(rows[2].pkgname, "c");
  // Integer 1 reads as true; fields of the wrong kind keep their defaults (gameType 0, percent
  // empty).
  EXPECT_TRUE(rows[2].engine_progress);
  EXPECT_EQ(rows[2].game_type, 0);  // default kept
  EXPECT_EQ(rows[2].percent, "");
  EXPECT_EQ(rows[2].installing_market, false);
}

TEST(InstallStateJsonTest, MembersInRecordOrder) {
  AppInstallState state;
  state.pkgname = "p";
  state.code = 7;
  state.source = "s";
  // Every field is emitted, in record order, including defaults; code appears because it was set.
  EXPECT_EQ(ToJson(state).dump(),
            "{\"pkgname\":\"p\",\"actualPkgname\":\"\",\"percent\":\"\",\"status\":\"\","
            "\"completedLength\":\"\",\"totalLength\":\"\",\"downloadSpeed\":\"\","
            "\"engineProgress\":false,\"gameType\":0,\"installing_market\":false,"
            "\"source\":\"s\",\"code\":7}");
}

// Counts registry writes of the machine it wraps.
class CountingMachine : public platform::MachineWrapper {
 public:
  using MachineWrapper::MachineWrapper;
  // Counts each registry value write, then forwards it unchanged to the wrapped machine.
  platform::WinError RegSetValue(platform::Hive hive, std::string_view key, std::string_view name,
                                 const platform::RegValue& value) override {
    ++writes;
    return MachineWrapper::RegSetValue(hive, key, name, value);
  }
  // Number of RegSetValue calls since the test last reset it.
  std::atomic<int> writes{0};
};

TEST_F(StoreTest, OemCounter) {
  const std::string key = ProductPaths::Instance().ProductKey();
  // The raw pointer lets the test read `writes` after ownership of the wrapper moves into
  // `scoped`.
  auto counting = std::make_unique<CountingMachine>(&machine_.machine());
  CountingMachine* counter = counting.get();
  platform::ScopedMachine scoped(std::move(counting));

  // The counter starts at 1; `writes` is reset so that only the recorders' writes are counted.
  ASSERT_TRUE(registry::WriteNumber(platform::Hive::kLocalMachine, key, "OemCounter", 1));
  counter->writes = 0;
  oem::PartnerRecorder recorder;
  recorder.Record("brenlo");
  recorder.Record("brenlo");
  recorder.Record("redazo");  // not the first call: ignored
  // Only the first Record of this recorder writes, raising the counter from 1 to 5 in a single
  // write.
  EXPECT_EQ(counter->writes, 1);
  EXPECT_EQ(registry::ReadQword(platform::Hive::kLocalMachine, key, "OemCounter"), 5u);

  // A fresh recorder whose name maps to a bit already present in 5 writes nothing.
  oem::PartnerRecorder again;  // bit already set: nothing written
  again.Record("qrv");
  EXPECT_EQ(counter->writes, 1);

  // A name with no bit writes nothing.
  oem::PartnerRecorder unknown;
  unknown.Record("nobody");
  EXPECT_EQ(counter->writes, 1);

  // A counter of the wrong type counts as 0 and is replaced by a REG_QWORD.
  ASSERT_TRUE(registry::WriteText(platform::Hive::kLocalMachine, key, "OemCounter", "9"));
  oem::PartnerRecorder typed;
  typed.Record("ploen");
  EXPECT_EQ(registry::ReadQword(platform::Hive::kLocalMachine, key, "OemCounter"), 2u);
}

}  // namespace
