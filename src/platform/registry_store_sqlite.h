#pragma once

// The registry store on SQLite (RegistryStore::Open makes one). Layout of the database:
//
//   keys(id, hive, parent, name, name_folded)   one row per key; each hive has a root row
//                                                (parent 0, empty name); unique (hive, parent,
//                                                name_folded)
//   reg_values(key_id, name, name_folded, type, data)   unique (key_id, name_folded)
//
// Names are compared through FoldRegistryName and stored as first written, so a later write with
// other case finds the same key or value and keeps its original spelling. Sub-keys enumerate in
// the order of their folded names (as Windows keeps them: sorted, upper-cased); values enumerate in
// the order they were first created, and overwriting a value keeps its place.
//
// Concurrency: one connection per store, guarded by a mutex, so any thread may call. Other
// processes share the file through WAL; each write is one BEGIN IMMEDIATE transaction (the write
// lock is taken up front, so two writers never deadlock upgrading a read lock), and a writer waits
// up to the busy timeout for another process's transaction before failing with kErrorTimeout.
// synchronous=NORMAL: a committed write survives a crash of any process; after a power loss the
// last writes may be missing but the database is intact — the same promise the Windows registry
// gives with its lazy flush.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/registry_store.h"

namespace SQLite {
class Database;
}

namespace platform {

// The comparison key of a registry name: upper case for ASCII, Latin-1, Latin Extended-A, Greek
// and Cyrillic letters (simple one-to-one mappings, as the Windows up-case table does for these
// blocks). Other characters, and bytes that are not valid UTF-8, are kept unchanged.
std::string FoldRegistryName(std::string_view name);

class SqliteRegistryStore : public RegistryStore {
 public:
  // How long a writer waits for another process's transaction.
  static constexpr int kBusyTimeoutMs = 30000;

  explicit SqliteRegistryStore(std::unique_ptr<SQLite::Database> db);
  ~SqliteRegistryStore() override;

  WinError CreateKey(Hive hive, std::string_view key) override;
  bool KeyExists(Hive hive, std::string_view key) const override;
  WinError QueryValue(Hive hive, std::string_view key, std::string_view name,
                      RegValue* value) const override;
  WinError SetValue(Hive hive, std::string_view key, std::string_view name,
                    const RegValue& value) override;
  WinError DeleteValue(Hive hive, std::string_view key, std::string_view name) override;
  WinError DeleteKey(Hive hive, std::string_view key) override;
  WinError EnumKeys(Hive hive, std::string_view key,
                    std::vector<std::string>* names) const override;
  WinError EnumValues(Hive hive, std::string_view key,
                      std::vector<std::pair<std::string, RegValue>>* values) const override;

 private:
  mutable std::mutex mu_;                 // guards db_ (one connection, used by one thread a time)
  std::unique_ptr<SQLite::Database> db_;  // guarded by mu_
};

}  // namespace platform
