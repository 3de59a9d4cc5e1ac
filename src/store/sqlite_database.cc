#include "store/sqlite_database.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "platform/current_machine.h"

SqliteDatabase::SqliteDatabase(std::string path, const std::string& create_sql)
    : path_(std::move(path)) {
  platform::Machine& machine = platform::Current();
  size_t slash = path_.find_last_of('\\');
  if (slash != std::string::npos && slash > 2) {
    machine.CreateDirectories(path_.substr(0, slash));  // a failure shows in the open below
  }
  std::optional<std::string> host = machine.ToHostPath(path_);
  if (!host) {
    open_error_ = "not a path of this machine: " + path_;
    return;
  }
  try {
    auto db =
        std::make_shared<SQLite::Database>(*host, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Other processes of the product use the same files; wait for their locks a little instead
    // of failing at once.
    db->setBusyTimeout(5000);
    db->exec(create_sql);
    db->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
    db_ = std::move(db);
  } catch (const std::exception& e) {
    open_error_ = e.what();
  }
}

SqliteDatabase::~SqliteDatabase() = default;
