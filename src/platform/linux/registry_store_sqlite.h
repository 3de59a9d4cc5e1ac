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
//
// Read cache: QueryValue answers (a value, or "not found") are kept in memory and served while the
// database has not changed. "Changed" is read from the WAL index header that SQLite keeps in the
// shared "<db>-shm" file (through the connection's own mapping): every commit of any connection in
// any process rewrites it (its change counter, frame count and checksums), so comparing its 48
// bytes with those seen when the answers were read costs no system call and never misses a commit —
// unlike the files' size and mtime, which a WAL restart can leave as they were. The header is read
// before the database, so an entry can only be newer than its tag, never older. Our own writes drop
// the cache as well. Without a usable WAL index (not in WAL mode, or the header is not initialised
// or is being rewritten at that moment) reads go to the database as before.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/linux/registry_store.h"
#include "platform/registry_name.h"

namespace SQLite {
class Database;
}

namespace platform {

class SqliteRegistryStore : public RegistryStore {
 public:
  // How long a writer waits for another process's transaction.
  static constexpr int kBusyTimeoutMs = 30000;

  // Entries kept before the cache starts over; the product reads a few dozen distinct values.
  static constexpr size_t kMaxCachedValues = 1024;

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

  // True when QueryValue may answer from memory (the WAL index is reachable). For tests.
  bool caching() const { return wal_index_ != nullptr; }

 private:
  using WalHeader = std::array<uint8_t, 48>;
  struct CachedAnswer {
    WinError error;
    RegValue value;
  };

  WinError QueryUncached(Hive hive, std::string_view key, std::string_view name,
                         RegValue* value) const;
  // Copies the header; false while it is uninitialised or half rewritten.
  bool ReadWalHeader(WalHeader* header) const;
  void DropCache() const;  // callers hold mu_

  mutable std::mutex mu_;                 // guards db_ and the cache (one connection, one thread)
  std::unique_ptr<SQLite::Database> db_;  // guarded by mu_
  const volatile uint8_t* wal_index_ = nullptr;  // the connection's map of the index; read only
  mutable std::unordered_map<std::string, CachedAnswer> cache_;  // guarded by mu_
  mutable WalHeader cache_header_{};  // the header the entries of cache_ were read under
};

}  // namespace platform
