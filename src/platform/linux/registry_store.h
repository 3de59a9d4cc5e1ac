#pragma once

// The machine's registry: one SQLite database (WAL) holding the hives. Several processes use the
// same file at once; every write is one transaction, so a value is either fully there or absent.
// Key and value names compare without regard to case and keep the case they were created with.
// The methods mirror Machine::Reg* (the machine forwards to them). Thread-safe.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/machine.h"

namespace platform {

class RegistryStore {
 public:
  // Opens or creates the database at `db_path` (host path). nullptr and *error on failure.
  static std::unique_ptr<RegistryStore> Open(const std::string& db_path, std::string* error);
  virtual ~RegistryStore() = default;

  virtual WinError CreateKey(Hive hive, std::string_view key) = 0;
  virtual bool KeyExists(Hive hive, std::string_view key) const = 0;
  virtual WinError QueryValue(Hive hive, std::string_view key, std::string_view name,
                              RegValue* value) const = 0;
  virtual WinError SetValue(Hive hive, std::string_view key, std::string_view name,
                            const RegValue& value) = 0;
  virtual WinError DeleteValue(Hive hive, std::string_view key, std::string_view name) = 0;
  virtual WinError DeleteKey(Hive hive, std::string_view key) = 0;
  virtual WinError EnumKeys(Hive hive, std::string_view key,
                            std::vector<std::string>* names) const = 0;
  virtual WinError EnumValues(Hive hive, std::string_view key,
                              std::vector<std::pair<std::string, RegValue>>* values) const = 0;
};

}  // namespace platform
