#include "platform/linux/registry_store_sqlite.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/sqlite_file_locks.h"
#include "platform/text.h"

namespace platform {
namespace {

// Windows codes with no constant in win_error.h: what RegXxx answers when its hive file is damaged
// or cannot be read or written.
constexpr WinError kErrorRegistryCorrupt = 1015;
constexpr WinError kErrorRegistryIoFailed = 1016;

// The folded names are stored, so a change to FoldRegistryName needs a new schema version that
// re-folds every name.
constexpr int kSchemaVersion = 1;

WinError FromSqliteCode(int code) {
  switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return kErrorTimeout;
    case SQLITE_FULL:
      return kErrorDiskFull;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
      return kErrorAccessDenied;
    case SQLITE_NOMEM:
      return kErrorNotEnoughMemory;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return kErrorRegistryCorrupt;
    default:
      return kErrorRegistryIoFailed;
  }
}

// Splits "SOFTWARE\Veltrix\Pelorin" into its names. Trailing separators are ignored (as RegOpenKey
// does); an empty name inside the path, or a leading separator, is a bad path. The empty path is
// the hive's root.
WinError SplitKeyPath(std::string_view path, std::vector<std::string_view>* parts) {
  parts->clear();
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  if (path.empty()) return kErrorSuccess;
  size_t start = 0;
  while (true) {
    const size_t end = path.find('\\', start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty()) return kErrorBadPathname;
    parts->push_back(part);
    if (end == std::string_view::npos) return kErrorSuccess;
    start = end + 1;
  }
}

bool ValidHive(Hive hive) {
  return hive == Hive::kLocalMachine || hive == Hive::kCurrentUser || hive == Hive::kClassesRoot;
}

int HiveCode(Hive hive) { return static_cast<int>(hive); }

void BindBlob(SQLite::Statement& stmt, int index, const std::vector<uint8_t>& data) {
  // A null pointer would store NULL; an empty value must stay an empty blob.
  static const uint8_t kEmpty = 0;
  stmt.bind(index, data.empty() ? static_cast<const void*>(&kEmpty) : data.data(),
            static_cast<int>(data.size()));
}

RegValue ReadValue(SQLite::Statement& stmt, int type_col, int data_col) {
  RegValue value;
  value.type = static_cast<RegType>(static_cast<uint32_t>(stmt.getColumn(type_col).getInt64()));
  const SQLite::Column data = stmt.getColumn(data_col);
  const auto* bytes = static_cast<const uint8_t*>(data.getBlob());
  const int size = data.getBytes();
  if (bytes != nullptr && size > 0) value.data.assign(bytes, bytes + size);
  return value;
}

std::optional<int64_t> FindChild(SQLite::Database& db, Hive hive, int64_t parent,
                                 std::string_view name) {
  SQLite::Statement stmt(db,
                         "SELECT id FROM keys WHERE hive = ? AND parent = ? AND name_folded = ?");
  stmt.bind(1, HiveCode(hive));
  stmt.bind(2, parent);
  stmt.bind(3, FoldRegistryName(name));
  if (!stmt.executeStep()) return std::nullopt;
  return stmt.getColumn(0).getInt64();
}

std::optional<int64_t> RootId(SQLite::Database& db, Hive hive) {
  return FindChild(db, hive, 0, "");
}

// The key's row id, or nullopt when the key (or any parent) is missing. *error gets
// kErrorBadPathname for a malformed path and kErrorFileNotFound for a missing key.
std::optional<int64_t> FindKey(SQLite::Database& db, Hive hive, std::string_view path,
                               WinError* error) {
  std::vector<std::string_view> parts;
  *error = ValidHive(hive) ? SplitKeyPath(path, &parts) : kErrorInvalidHandle;
  if (*error != kErrorSuccess) return std::nullopt;
  std::optional<int64_t> id = RootId(db, hive);
  for (size_t i = 0; id && i < parts.size(); ++i) id = FindChild(db, hive, *id, parts[i]);
  if (!id) *error = kErrorFileNotFound;
  return id;
}

// Runs `body` and turns a SQLite failure into the Windows code of a failed registry call.
template <typename F>
WinError Guarded(F&& body) {
  try {
    return body();
  } catch (const SQLite::Exception& e) {
    return FromSqliteCode(e.getErrorCode());
  }
}

void CreateSchema(SQLite::Database& db) {
  SQLite::Transaction txn(db, SQLite::TransactionBehavior::IMMEDIATE);
  const int version = db.execAndGet("PRAGMA user_version").getInt();
  if (version > kSchemaVersion) {
    throw std::runtime_error("registry database has a newer schema version " +
                             std::to_string(version));
  }
  if (version < kSchemaVersion) {
    db.exec(
        "CREATE TABLE IF NOT EXISTS keys ("
        "  id INTEGER PRIMARY KEY,"
        "  hive INTEGER NOT NULL,"
        "  parent INTEGER NOT NULL,"
        "  name TEXT NOT NULL,"
        "  name_folded TEXT NOT NULL,"
        "  UNIQUE (hive, parent, name_folded))");
    db.exec(
        "CREATE TABLE IF NOT EXISTS reg_values ("
        "  key_id INTEGER NOT NULL,"
        "  name TEXT NOT NULL,"
        "  name_folded TEXT NOT NULL,"
        "  type INTEGER NOT NULL,"
        "  data BLOB NOT NULL,"
        "  UNIQUE (key_id, name_folded))");
    SQLite::Statement root(db,
                           "INSERT OR IGNORE INTO keys (hive, parent, name, name_folded) "
                           "VALUES (?, 0, '', '')");
    for (Hive hive : {Hive::kLocalMachine, Hive::kCurrentUser, Hive::kClassesRoot}) {
      root.bind(1, HiveCode(hive));
      root.exec();
      root.reset();
    }
    db.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
  }
  txn.commit();
}

// The WAL index starts with two copies of its 48-byte header; a writer updates the second copy,
// then the first, so a reader that finds both equal has not caught one half written.
constexpr size_t kWalHeaderCopies = 2 * 48;
constexpr size_t kWalHeaderIsInit = 12;  // the byte that is 1 once the index is initialised

// The cache's key: hive, folded key path without trailing separators, folded value name. The
// lengths keep any two different triples apart whatever bytes the names hold.
std::string CacheKey(Hive hive, std::string_view key, std::string_view name) {
  while (!key.empty() && key.back() == '\\') key.remove_suffix(1);
  const std::string folded_key = FoldRegistryName(key);
  const std::string folded_name = FoldRegistryName(name);
  std::string out = std::to_string(HiveCode(hive)) + ':' + std::to_string(folded_key.size()) + ':';
  out += folded_key;
  out += folded_name;
  return out;
}

// The connection's own mapping of the WAL index, through the VFS; nullptr outside WAL mode.
// Opening the "-shm" file ourselves is not an option: closing that descriptor would drop every
// POSIX lock this process holds on the file, SQLite's included, and the next connection elsewhere
// would take the index for abandoned and truncate it under everyone's mapping. The mapping
// returned here lives as long as the connection stays in WAL mode.
const volatile uint8_t* ConnectionWalIndex(SQLite::Database& db) {
  if (db.execAndGet("PRAGMA journal_mode").getString() != "wal") return nullptr;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db.getHandle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
      file->pMethods->xShmMap == nullptr)
    return nullptr;
  constexpr int kWalIndexRegion = 32768;  // SQLite's region size; region 0 holds the header
  volatile void* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, kWalIndexRegion, /*bExtend=*/0, &region) != SQLITE_OK)
    return nullptr;
  return static_cast<const volatile uint8_t*>(region);
}

}  // namespace

std::unique_ptr<RegistryStore> RegistryStore::Open(const std::string& db_path, std::string* error) {
  // The process may open and close these files elsewhere (a file dialog listing the machine's
  // root sniffs them); that must not cost the store its locks.
  HoldLocksPerOpenFile(db_path);
  try {
    auto db = std::make_unique<SQLite::Database>(
        db_path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, SqliteRegistryStore::kBusyTimeoutMs);
    // WAL lets readers run beside a writer in another process; the mode is stored in the file,
    // so only the first opener actually switches it.
    db->exec("PRAGMA journal_mode = WAL");
    db->exec("PRAGMA synchronous = NORMAL");
    CreateSchema(*db);  // a transaction: a WAL connection has mapped its index by now
    return std::make_unique<SqliteRegistryStore>(std::move(db));
  } catch (const std::exception& e) {
    if (error) *error = db_path + ": " + e.what();
    return nullptr;
  }
}

SqliteRegistryStore::SqliteRegistryStore(std::unique_ptr<SQLite::Database> db)
    : db_(std::move(db)) {
  try {
    wal_index_ = ConnectionWalIndex(*db_);
  } catch (const SQLite::Exception&) {
    wal_index_ = nullptr;
  }
  WalHeader header;
  // Not initialised although our connection has read: not the layout we know; stay uncached.
  if (wal_index_ != nullptr && !ReadWalHeader(&header)) wal_index_ = nullptr;
}

SqliteRegistryStore::~SqliteRegistryStore() = default;

bool SqliteRegistryStore::ReadWalHeader(WalHeader* header) const {
  WalHeader second;
  for (size_t i = 0; i < header->size(); ++i) (*header)[i] = wal_index_[i];
  std::atomic_thread_fence(std::memory_order_acquire);
  for (size_t i = 0; i < second.size(); ++i) second[i] = wal_index_[header->size() + i];
  return *header == second && (*header)[kWalHeaderIsInit] == 1;
}

void SqliteRegistryStore::DropCache() const {
  cache_.clear();
  cache_header_ = {};
}

WinError SqliteRegistryStore::CreateKey(Hive hive, std::string_view key) {
  std::vector<std::string_view> parts;
  if (!ValidHive(hive)) return kErrorInvalidHandle;
  if (WinError err = SplitKeyPath(key, &parts); err != kErrorSuccess) return err;
  std::lock_guard lock(mu_);
  DropCache();  // the header changes too; this also covers a write that failed half way
  return Guarded([&] {
    SQLite::Transaction txn(*db_, SQLite::TransactionBehavior::IMMEDIATE);
    std::optional<int64_t> id = RootId(*db_, hive);
    if (!id) return kErrorRegistryCorrupt;
    SQLite::Statement insert(*db_,
                             "INSERT INTO keys (hive, parent, name, name_folded) "
                             "VALUES (?, ?, ?, ?)");
    for (std::string_view part : parts) {
      std::optional<int64_t> child = FindChild(*db_, hive, *id, part);
      if (!child) {
        insert.bind(1, HiveCode(hive));
        insert.bind(2, *id);
        insert.bind(3, std::string(part));
        insert.bind(4, FoldRegistryName(part));
        insert.exec();
        insert.reset();
        child = db_->getLastInsertRowid();
      }
      id = child;
    }
    txn.commit();
    return kErrorSuccess;
  });
}

bool SqliteRegistryStore::KeyExists(Hive hive, std::string_view key) const {
  std::lock_guard lock(mu_);
  WinError err = kErrorSuccess;
  try {
    return FindKey(*db_, hive, key, &err).has_value();
  } catch (const SQLite::Exception&) {
    return false;
  }
}

WinError SqliteRegistryStore::QueryValue(Hive hive, std::string_view key, std::string_view name,
                                         RegValue* value) const {
  std::lock_guard lock(mu_);
  WalHeader now;
  const bool cacheable = wal_index_ != nullptr && ReadWalHeader(&now);
  if (!cacheable) return QueryUncached(hive, key, name, value);
  if (now != cache_header_) {
    cache_.clear();
    cache_header_ = now;
  }
  std::string cache_key = CacheKey(hive, key, name);
  if (auto it = cache_.find(cache_key); it != cache_.end()) {
    if (value && it->second.error == kErrorSuccess) *value = it->second.value;
    return it->second.error;
  }
  // Read after the header: whatever commits meanwhile changes the header, so this answer is
  // dropped at the next call rather than served stale.
  CachedAnswer answer{kErrorSuccess, {}};
  answer.error = QueryUncached(hive, key, name, &answer.value);
  // Only answers that describe the database are kept, not busy or I/O failures.
  const WinError error = answer.error;
  if (value && error == kErrorSuccess) *value = answer.value;
  if (error == kErrorSuccess || error == kErrorFileNotFound) {
    if (cache_.size() >= kMaxCachedValues) cache_.clear();
    cache_.emplace(std::move(cache_key), std::move(answer));
  }
  return error;
}

WinError SqliteRegistryStore::QueryUncached(Hive hive, std::string_view key, std::string_view name,
                                            RegValue* value) const {
  return Guarded([&] {
    SQLite::Transaction snapshot(*db_);  // the key walk and the read see one state
    WinError err = kErrorSuccess;
    const std::optional<int64_t> id = FindKey(*db_, hive, key, &err);
    if (!id) return err;
    SQLite::Statement stmt(
        *db_, "SELECT type, data FROM reg_values WHERE key_id = ? AND name_folded = ?");
    stmt.bind(1, *id);
    stmt.bind(2, FoldRegistryName(name));
    if (!stmt.executeStep()) return kErrorFileNotFound;
    if (value) *value = ReadValue(stmt, 0, 1);
    return kErrorSuccess;
  });
}

WinError SqliteRegistryStore::SetValue(Hive hive, std::string_view key, std::string_view name,
                                       const RegValue& value) {
  if (value.data.size() > static_cast<size_t>(INT32_MAX)) return kErrorInvalidParameter;
  std::lock_guard lock(mu_);
  DropCache();  // the header changes too; this also covers a write that failed half way
  return Guarded([&] {
    SQLite::Transaction txn(*db_, SQLite::TransactionBehavior::IMMEDIATE);
    WinError err = kErrorSuccess;
    const std::optional<int64_t> id = FindKey(*db_, hive, key, &err);
    if (!id) return err;
    // An overwrite keeps the row, so the value keeps its place and first spelling.
    SQLite::Statement stmt(*db_,
                           "INSERT INTO reg_values (key_id, name, name_folded, type, data) "
                           "VALUES (?, ?, ?, ?, ?) "
                           "ON CONFLICT (key_id, name_folded) DO UPDATE "
                           "SET type = excluded.type, data = excluded.data");
    stmt.bind(1, *id);
    stmt.bind(2, std::string(name));
    stmt.bind(3, FoldRegistryName(name));
    stmt.bind(4, static_cast<int64_t>(static_cast<uint32_t>(value.type)));
    BindBlob(stmt, 5, value.data);
    stmt.exec();
    txn.commit();
    return kErrorSuccess;
  });
}

WinError SqliteRegistryStore::DeleteValue(Hive hive, std::string_view key, std::string_view name) {
  std::lock_guard lock(mu_);
  DropCache();  // the header changes too; this also covers a write that failed half way
  return Guarded([&] {
    SQLite::Transaction txn(*db_, SQLite::TransactionBehavior::IMMEDIATE);
    WinError err = kErrorSuccess;
    const std::optional<int64_t> id = FindKey(*db_, hive, key, &err);
    if (!id) return err;
    SQLite::Statement stmt(*db_, "DELETE FROM reg_values WHERE key_id = ? AND name_folded = ?");
    stmt.bind(1, *id);
    stmt.bind(2, FoldRegistryName(name));
    if (stmt.exec() == 0) return kErrorFileNotFound;
    txn.commit();
    return kErrorSuccess;
  });
}

WinError SqliteRegistryStore::DeleteKey(Hive hive, std::string_view key) {
  std::lock_guard lock(mu_);
  DropCache();  // the header changes too; this also covers a write that failed half way
  return Guarded([&] {
    SQLite::Transaction txn(*db_, SQLite::TransactionBehavior::IMMEDIATE);
    WinError err = kErrorSuccess;
    const std::optional<int64_t> id = FindKey(*db_, hive, key, &err);
    if (!id) return err;
    if (*id == RootId(*db_, hive)) return kErrorAccessDenied;  // a hive's root stays
    SQLite::Statement children(*db_, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
    children.bind(1, *id);
    if (children.executeStep()) return kErrorAccessDenied;
    SQLite::Statement values(*db_, "DELETE FROM reg_values WHERE key_id = ?");
    values.bind(1, *id);
    values.exec();
    SQLite::Statement self(*db_, "DELETE FROM keys WHERE id = ?");
    self.bind(1, *id);
    self.exec();
    txn.commit();
    return kErrorSuccess;
  });
}

WinError SqliteRegistryStore::EnumKeys(Hive hive, std::string_view key,
                                       std::vector<std::string>* names) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> found;
  const WinError result = Guarded([&] {
    SQLite::Transaction snapshot(*db_);  // the key walk and the listing see one state
    WinError err = kErrorSuccess;
    const std::optional<int64_t> id = FindKey(*db_, hive, key, &err);
    if (!id) return err;
    SQLite::Statement stmt(*db_,
                           "SELECT name FROM keys WHERE parent = ? ORDER BY name_folded, name");
    stmt.bind(1, *id);
    while (stmt.executeStep()) found.push_back(stmt.getColumn(0).getString());
    return kErrorSuccess;
  });
  if (names) *names = result == kErrorSuccess ? std::move(found) : std::vector<std::string>{};
  return result;
}

WinError SqliteRegistryStore::EnumValues(
    Hive hive, std::string_view key, std::vector<std::pair<std::string, RegValue>>* values) const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, RegValue>> found;
  const WinError result = Guarded([&] {
    SQLite::Transaction snapshot(*db_);  // the key walk and the listing see one state
    WinError err = kErrorSuccess;
    const std::optional<int64_t> id = FindKey(*db_, hive, key, &err);
    if (!id) return err;
    SQLite::Statement stmt(
        *db_, "SELECT name, type, data FROM reg_values WHERE key_id = ? ORDER BY rowid");
    stmt.bind(1, *id);
    while (stmt.executeStep())
      found.emplace_back(stmt.getColumn(0).getString(), ReadValue(stmt, 1, 2));
    return kErrorSuccess;
  });
  if (values) {
    *values = result == kErrorSuccess ? std::move(found)
                                      : std::vector<std::pair<std::string, RegValue>>{};
  }
  return result;
}

}  // namespace platform
