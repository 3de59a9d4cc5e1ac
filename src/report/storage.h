#pragma once

// RequestStorage: the analytics queue on disk, one SQLite database per app key
// ("qd_<app key>_0e.db" in the SDK's database directory). Every request stays in it from the
// moment the transport manager takes it until an upload succeeds, so events survive crashes,
// failed networks and the end of the process.
//
// Threads: only the transport manager's thread uses an open storage (after that thread has ended,
// its owner may use it under a lock of its own). Every operation catches the database's
// exceptions, logs them in the SDK log and reports failure by its result. Between processes the
// named mutex "TLumoraClient_<app key>" decides whether stale "running" flags may be reset.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "report/lumora_request.h"

namespace SQLite {
class Database;
}
namespace platform {
class MutexHandle;
}

namespace lumora {

class RequestStorage {
 public:
  RequestStorage();
  ~RequestStorage();

  // Opens (creating) the database in `db_dir` (Windows form; an empty one means
  // "<roaming>\Veltrix\lumora"), creates the table, registers POWER and resets stale running
  // flags unless another process of the same app key runs. False when the database is not usable
  // (cannot be opened, is not a database, cannot be written); *error then says why.
  bool Init(const std::string& db_dir, const std::string& app_key, std::string* error = nullptr);
  bool CreateTableIfNotExist();
  bool UpdateRequestState();

  // Stores the request's code, priority, count, time and parameters (JSON); sets request.id.
  bool RecordRequest(LumoraRequest& request, bool running);
  // True when exactly one row was deleted.
  bool DeleteRequest(int64_t id);
  bool UpdateRequest(const LumoraRequest& request);
  bool UpdateFailedRequest(const LumoraRequest& request);
  // Up to ten due rows, rebuilt as requests and marked running, in one transaction. A row whose
  // parameters are not a JSON object fails the load (rolled back, logged) and is then removed:
  // it can never be rebuilt, and left in place it would block every later load.
  std::vector<RequestPtr> LoadPendingRequests();

  // Groups the writes that follow into one transaction until CommitBatch: one disk
  // synchronisation for many rows instead of one each. Durability holds at the commit.
  // `bookkeeping_only`: the batch deletes delivered rows and updates attempt counts, and commits
  // without a sync of its own — in WAL mode it still survives any process crash; only a power
  // loss may undo it, so a delivered event may be sent again or retried early, never lost.
  // RecordRequest inside such a batch commits it and continues in a synced one.
  void BeginBatch(bool bookkeeping_only = false);
  void CommitBatch();

  const std::string& path() const { return path_; }
  bool is_open() const { return db_ != nullptr; }

 private:
  bool Execute(const char* what, const std::function<void()>& body);
  std::unique_ptr<SQLite::Database> db_;
  std::string path_;
  void RestoreFullSync();
  bool in_batch_ = false;
  bool relaxed_batch_ = false;  // the open batch runs with synchronous=NORMAL
};

// "<dir>\qd_<app key>_0e.db" with the empty-directory rule applied.
std::string StoragePath(const std::string& db_dir, const std::string& app_key);

}  // namespace lumora
