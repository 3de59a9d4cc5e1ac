/*
 * Stores configuration rows in SQLite, keyed by the unique key column. json_data passes through
 * XXTEA under key_text_ on the way in and out whenever the row's encrypt flag is set. Set, Get and
 * Delete each return early when there is no database handle, and they turn SQLite exceptions into
 * false, an empty record, or nothing. ReadRecord is the one place rows become records, so a
 * subclass can change how rows are read.
 */
#include "store/config_table.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "store/xxtea.h"

namespace config_table {

ConfigTable::ConfigTable(std::string path, std::string key_text)
    : SqliteDatabase(std::move(path), kCreateSql), key_text_(std::move(key_text)) {}

bool ConfigTable::Set(const ConfigRecord& record) {
  if (!db_) return false;
  try {
    // REPLACE deletes any existing row with the same key before inserting, so the row gets a new
    // id.
    SQLite::Statement insert(*db_,
                             "REPLACE INTO configs (key,value,encrypt,json_data) VALUES (?,?,?,?)");
    insert.bind(1, record.key);
    insert.bind(2, record.value);
    insert.bind(3, record.encrypt ? 1 : 0);
    insert.bind(
        4, record.encrypt ? xxtea::EncryptText(record.json_data, key_text_) : record.json_data);
    insert.exec();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

ConfigRecord ConfigTable::Get(const std::string& key) {
  ConfigRecord record;
  if (!db_) return record;
  try {
    SQLite::Statement query(*db_, "SELECT * FROM configs where key=?");
    query.bind(1, key);
    if (query.executeStep()) {
      ReadRecord(query, &record);
      record.found = true;
    }
  } catch (const std::exception&) {
    // Resetting drops any fields filled before the exception, so the caller sees found = false
    // rather than a partial record.
    record = ConfigRecord();
  }
  return record;
}

void ConfigTable::Delete(const std::string& key) {
  if (!db_) return;
  try {
    SQLite::Statement remove(*db_, "DELETE FROM configs where key=?");
    remove.bind(1, key);
    remove.exec();
  } catch (const std::exception&) {
  }
}

void ConfigTable::ReadRecord(SQLite::Statement& row, ConfigRecord* record) {
  record->key = row.getColumn("key").getString();
  record->value = row.getColumn("value").getString();
  record->encrypt = row.getColumn("encrypt").getInt() != 0;
  std::string json_data = row.getColumn("json_data").getString();
  // The flag stored in the row, not the caller, decides whether the text is decrypted.
  record->json_data = record->encrypt ? xxtea::DecryptText(json_data, key_text_) : json_data;
}

}  // namespace config_table
