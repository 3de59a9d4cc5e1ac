#pragma once

// The key-value table "configs": one row per key, with an optional extra text (json_data) that
// is stored encrypted (XXTEA, keyed by the device identifier) when the row asks for it.

#include <string>

#include "store/sqlite_database.h"

namespace SQLite {
class Statement;
}

namespace config_table {

struct ConfigRecord {
  std::string key;
  std::string value;
  bool encrypt = false;
  std::string json_data;  // always plaintext in memory
  bool found = false;     // set by Get
};

class ConfigTable : public SqliteDatabase {
 public:
  static constexpr const char* kCreateSql =
      "CREATE TABLE IF NOT EXISTS configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) "
      "unique,value TEXT,encrypt int,json_data TEXT)";

  // `key_text` is the text whose first 16 characters key the encryption (the device identifier
  // in the product).
  ConfigTable(std::string path, std::string key_text);

  // Replaces the row of record.key. False when the database is not open or the write failed.
  bool Set(const ConfigRecord& record);
  // The row of `key` with found = true (json_data decrypted when the row says so; a value that
  // does not decrypt reads as ""), or a record with found = false when there is none, the
  // database is not open or the read failed.
  ConfigRecord Get(const std::string& key);
  // Removes the row of `key`; failures are ignored.
  void Delete(const std::string& key);

 protected:
  // Reads the current row of a "SELECT *" into *record.
  virtual void ReadRecord(SQLite::Statement& row, ConfigRecord* record);

  const std::string& key_text() const { return key_text_; }

 private:
  std::string key_text_;
};

}  // namespace config_table
