/*
 * Keeps analytics requests in one SQLite table until an upload succeeds. Init opens the per-key
 * file, proves it writable and registers the POWER function that the retry query needs. Through
 * UpdateRequestState it also takes a named mutex that decides whether leftover running flags may
 * be cleared. RecordRequest inserts rows, LoadPendingRequests claims up to ten due rows by marking
 * them running, and the caller deletes or updates them after each attempt. Every statement goes
 * through Execute. BeginBatch and CommitBatch group writes into one transaction, optionally with
 * relaxed syncing.
 */
#include "report/storage.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/current_machine.h"
#include "report/lumora_logger.h"

namespace lumora {
namespace {

// running is 1 while a loaded request is in flight. last_upload_failed_time holds NowSeconds
// values and drives the back-off in LoadPendingRequests.
constexpr char kCreateTable[] =
    "CREATE TABLE IF NOT EXISTS lumora_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code "
    "TEXT,priority INTEGER,report_count INTEGER,event_time BIGINT,event_content "
    "BLOB,last_upload_failed_time INTEGER,running INTEGER)";

int32_t NowSeconds() {
  return static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
}

// LoadPendingRequests parses this object back into a StringMap, so every value must remain a
// string.
std::string ParamsJson(const StringMap& params) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : params) object[key] = value;
  // Values are UTF-8 by the time they get here; replace rather than throw on anything else.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Gives SQL the power function that the back-off condition of the load query uses; any argument
// count other than two yields NULL.
void Power(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 2) {
    sqlite3_result_null(context);
    return;
  }
  sqlite3_result_double(context,
                        std::pow(sqlite3_value_double(argv[0]), sqlite3_value_double(argv[1])));
}

// The single-instance claim of this app key, held until the process ends.
std::mutex claims_mutex;
std::vector<std::unique_ptr<platform::MutexHandle>>& Claims() {
  // The vector is allocated and never freed, so static destruction at exit does not close the
  // handles.
  static auto* claims = new std::vector<std::unique_ptr<platform::MutexHandle>>();
  return *claims;
}

}  // namespace

// Example: db_dir "C:\data" and key "k1" give "C:\data\qd_k1_0e.db". With an empty db_dir and no
// roaming folder that can be created, dir stays empty and the result is the bare "qd_k1_0e.db".
std::string StoragePath(const std::string& db_dir, const std::string& app_key) {
  std::string dir = db_dir;
  if (dir.empty()) {
    platform::Machine& machine = platform::Current();
    if (auto roaming = machine.KnownFolderPath(platform::KnownFolder::kRoamingAppData)) {
      std::string candidate = *roaming + "\\Veltrix\\lumora";
      if (machine.CreateDirectories(candidate) == platform::kErrorSuccess) dir = candidate;
    }
  }
  if (!dir.empty() && dir.back() != '\\') dir.push_back('\\');
  return dir + "qd_" + app_key + "_0e.db";
}

RequestStorage::RequestStorage() = default;
RequestStorage::~RequestStorage() = default;

bool RequestStorage::Init(const std::string& db_dir, const std::string& app_key,
                          std::string* error) {
  path_ = StoragePath(db_dir, app_key);
  platform::Machine& machine = platform::Current();
  // slash > 2 skips a file directly under a drive root such as "C:\x.db", where there is no
  // directory to create.
  if (size_t slash = path_.find_last_of('\\'); slash != std::string::npos && slash > 2)
    machine.CreateDirectories(path_.substr(0, slash));  // a failure shows in the open below
  try {
    std::optional<std::string> host = machine.ToHostPath(path_);
    if (!host) throw std::runtime_error("not a path of this machine");
    // Any throw from here to the COMMIT lands in the catch, which drops db_ so that is_open() is
    // false.
    db_ = std::make_unique<SQLite::Database>(*host, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db_->setBusyTimeout(5000);  // a second process of the same key may hold the write lock
    // A file that is not a database, or cannot be written, shows here rather than at open.
    db_->exec(kCreateTable);
    if (sqlite3_create_function(db_->getHandle(), "POWER", 2, SQLITE_UTF8, nullptr, Power, nullptr,
                                nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot register POWER");
    // Calls the function once so that a failed registration shows now, not at the first load.
    db_->exec("SELECT POWER(2, 2)");
    db_->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
    // A write proves the file usable before the manager relies on it.
    db_->exec("BEGIN IMMEDIATE");
    db_->exec("COMMIT");
  } catch (const std::exception& e) {
    LUMORA_LOG(Lumora::kError, "db init error:{}, path: {}", e.what(), path_);
    if (error != nullptr) *error = e.what();
    db_.reset();
    return false;
  }
  // Runs only after a successful open, because it may reset rows; its result does not change
  // Init's.
  UpdateRequestState();
  return true;
}

// Returns false when the database is not open or the body throws; the exception text is logged
// after `what`.
bool RequestStorage::Execute(const char* what, const std::function<void()>& body) {
  if (!db_) return false;
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    LUMORA_LOG(Lumora::kError, "{}{}", what, e.what());
    return false;
  }
}

bool RequestStorage::CreateTableIfNotExist() {
  return Execute("db query error:", [&] {
    db_->exec(kCreateTable);
    sqlite3_create_function(db_->getHandle(), "POWER", 2, SQLITE_UTF8, nullptr, Power, nullptr,
                            nullptr);
    db_->exec("SELECT POWER(2, 2)");
    db_->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
  });
}

bool RequestStorage::UpdateRequestState() {
  // Recovers the key from the path: ".../qd_k1_0e.db" gives "k1_0e.db", and dropping the
  // six-character suffix leaves "k1", so the mutex is "TLumoraClient_k1".
  const std::string key = path_.substr(path_.rfind("qd_") + 3);
  const std::string name =
      "TLumoraClient_" + key.substr(0, key.size() - std::string("_0e.db").size());
  std::unique_ptr<platform::MutexHandle> handle;
  bool already_exists = false;
  platform::Current().CreateMutex(name, /*initial_owner=*/true, &handle, &already_exists);
  if (handle) {
    std::lock_guard lock(claims_mutex);
    Claims().push_back(std::move(handle));
  }
  if (already_exists) return true;  // another process of this key runs: its rows are live
  // With no other live process, any row still marked running was left by an earlier run that ended
  // mid-upload. Clearing the flag lets LoadPendingRequests pick it up again.
  bool ok = Execute("db query error:", [&] { db_->exec("UPDATE lumora_events SET running = 0"); });
  LUMORA_LOG(Lumora::kInfo, "update db state........");
  return ok;
}

bool RequestStorage::RecordRequest(LumoraRequest& request, bool running) {
  if (in_batch_ && relaxed_batch_) {  // an event is never left to a commit without a sync
    CommitBatch();
    BeginBatch();
  }
  return Execute("db query error:", [&] {
    SQLite::Statement insert(*db_,
                             "INSERT INTO lumora_events (event_code, priority, report_count, "
                             "event_time, event_content, last_upload_failed_time, running) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?)");
    const std::string json = ParamsJson(request.params);
    insert.bind(1, request.event_code);
    insert.bind(2, request.priority);
    insert.bind(3, request.report_count);
    insert.bind(4, static_cast<int64_t>(request.event_time));
    insert.bind(5, json.data(), static_cast<int>(json.size()));
    insert.bind(6, 0);
    insert.bind(7, running ? 1 : 0);
    insert.exec();
    SQLite::Statement last(*db_, "SELECT last_insert_rowid()");
    // request.id changes only after a successful insert; on failure it keeps its previous value.
    if (last.executeStep()) request.id = last.getColumn(0).getInt64();
  });
}

bool RequestStorage::DeleteRequest(int64_t id) {
  int changed = 0;
  bool ok = Execute("db query error:", [&] {
    // exec returns the number of changed rows, so an id with no row gives false even without an
    // error.
    changed = db_->exec("DELETE FROM lumora_events WHERE id=" + std::to_string(id));
  });
  return ok && changed == 1;
}

// Leaves running as it is, so a row that is marked running stays out of LoadPendingRequests.
bool RequestStorage::UpdateRequest(const LumoraRequest& request) {
  return Execute("db query error:", [&] {
    SQLite::Statement update(*db_,
                             "UPDATE lumora_events SET event_content = ?, report_count = ?, "
                             "last_upload_failed_time = ? WHERE id=" +
                                 std::to_string(request.id));
    const std::string json = ParamsJson(request.params);
    update.bind(1, json.data(), static_cast<int>(json.size()));
    update.bind(2, request.report_count);
    update.bind(3, NowSeconds());
    update.exec();
  });
}

// Also clears running, which makes the row loadable again once its back-off has passed.
bool RequestStorage::UpdateFailedRequest(const LumoraRequest& request) {
  return Execute("db query error:", [&] {
    SQLite::Statement update(*db_,
                             "UPDATE lumora_events SET event_content = ?, report_count = ?, "
                             "last_upload_failed_time = ?, running = ? WHERE id=" +
                                 std::to_string(request.id));
    const std::string json = ParamsJson(request.params);
    update.bind(1, json.data(), static_cast<int>(json.size()));
    update.bind(2, request.report_count);
    update.bind(3, NowSeconds());
    update.bind(4, 0);
    update.exec();
  });
}

std::vector<RequestPtr> RequestStorage::LoadPendingRequests() {
  std::vector<RequestPtr> loaded;
  if (!db_) return loaded;
  CommitBatch();  // the load's own transaction must not take earlier writes down with it
  int64_t bad_row = 0;
  try {
    // N is this process's clock, never outside input, so building the text is safe.
    const std::string sql =
        "SELECT * FROM lumora_events WHERE running = 0 AND  ( report_count < 10 OR  ( " +
        std::to_string(NowSeconds()) +
        " - last_upload_failed_time )  >  POWER(  ( report_count - 3 + 1 ) ,  2  )  )  ORDER BY "
        "priority DESC  , id ASC  , report_count DESC  LIMIT 10";
    // A row qualifies when it is not running and has either fewer than 10 attempts or a last
    // failure older than POWER(count-2, 2) seconds. At count 10 that is 64 seconds; at 20 it is
    // 324. Rows come highest priority first, then oldest id.
    SQLite::Transaction transaction(*db_);  // rolls back unless committed
    SQLite::Statement select(*db_, sql);
    SQLite::Statement mark(*db_, "UPDATE lumora_events SET running=1 WHERE id=?");
    while (select.executeStep()) {
      const int64_t id = select.getColumn("id").getInt64();
      // bad_row names a row only while its content is being parsed. Only a parse or type failure
      // deletes the row; any other error leaves it in place.
      bad_row = id;
      const SQLite::Column content = select.getColumn("event_content");
      nlohmann::json object = nlohmann::json::parse(
          std::string(static_cast<const char*>(content.getBlob()), content.getBytes()));
      StringMap params = object.get<StringMap>();  // throws unless an object of strings
      bad_row = 0;
      RequestPtr request =
          MakeLumoraRequest(select.getColumn("event_code").getString(), std::move(params));
      request->id = id;
      request->priority = select.getColumn("priority").getInt();
      request->report_count = static_cast<uint32_t>(select.getColumn("report_count").getInt64());
      request->event_time = select.getColumn("event_time").getInt64();
      loaded.push_back(std::move(request));
      // Marking inside the same transaction means a row is either returned and running or, after a
      // rollback, neither.
      mark.bind(1, id);
      mark.exec();
      mark.reset();
    }
    transaction.commit();
  } catch (const std::exception& e) {
    LUMORA_LOG(Lumora::kError, "LoadPendingRequests db error:{}", e.what());
    // The rollback has undone the running marks, so requests already built are dropped instead of
    // being returned unmarked.
    loaded.clear();
    if (bad_row != 0) {
      LUMORA_LOG(Lumora::kError, "removing unreadable queue row {}", bad_row);
      // Deleted after the rollback, outside the transaction, so the next load no longer stops on
      // this row.
      DeleteRequest(bad_row);
    }
  }
  return loaded;
}

void RequestStorage::BeginBatch(bool bookkeeping_only) {
  if (in_batch_ || !db_) return;
  // SQLite takes the setting at the start of a transaction, not at its commit.
  if (bookkeeping_only)
    relaxed_batch_ = Execute("db query error:", [&] { db_->exec("PRAGMA synchronous=NORMAL"); });
  in_batch_ = Execute("db query error:", [&] { db_->exec("BEGIN"); });
  // A failed BEGIN must not leave the connection at synchronous=NORMAL for later writes outside a
  // batch.
  if (!in_batch_) RestoreFullSync();
}

void RequestStorage::CommitBatch() {
  if (!in_batch_) return;
  // Cleared before the commit so that a failed COMMIT cannot leave the flag set and block later
  // batches.
  in_batch_ = false;
  if (!Execute("db query error:", [&] { db_->exec("COMMIT"); })) {
    try {
      // If the COMMIT failed, the transaction may still be open. The rollback is best effort, and
      // its own errors are ignored.
      db_->exec("ROLLBACK");
    } catch (const std::exception&) {
    }
  }
  RestoreFullSync();
}

void RequestStorage::RestoreFullSync() {
  if (!relaxed_batch_) return;
  relaxed_batch_ = false;
  Execute("db query error:", [&] { db_->exec("PRAGMA synchronous=FULL"); });
}

}  // namespace lumora
