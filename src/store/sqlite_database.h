#pragma once

// The base of the product's small SQLite databases: one connection per database, opened when the
// table object is created and kept until it is destroyed. The connection is shared (tables may
// hand it to helpers) but is used from the thread that owns the table object.

#include <memory>
#include <string>

namespace SQLite {
class Database;
}

class SqliteDatabase {
 public:
  // Creates the parent directory of `path` (a Windows-form path on the current machine) when it
  // is missing, opens the file read-write (created if missing), runs `create_sql`, then switches
  // to write-ahead journalling with full synchronisation. Any failure leaves the object closed:
  // is_open() is false and every operation of a derived table reports failure or not found.
  SqliteDatabase(std::string path, const std::string& create_sql);
  virtual ~SqliteDatabase();
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  bool is_open() const { return db_ != nullptr; }
  const std::string& path() const { return path_; }
  // Why the database did not open; empty when it did.
  const std::string& open_error() const { return open_error_; }

 protected:
  std::shared_ptr<SQLite::Database> db_;  // null when the open failed

 private:
  std::string path_;
  std::string open_error_;
};
