// The registry of the running Windows, always through its 64-bit view (KEY_WOW64_64KEY), so a
// 32-bit build would see the same keys as the product's 64-bit peers.

#include "platform/windows/win_util.h"  // first: windows.h before any system header

#include <vector>

#include "platform/windows/win_machine.h"

namespace platform {
namespace {

// Any value outside the three listed falls through to HKEY_LOCAL_MACHINE.
HKEY RootOf(Hive hive) {
  switch (hive) {
    case Hive::kLocalMachine:
      return HKEY_LOCAL_MACHINE;
    case Hive::kCurrentUser:
      return HKEY_CURRENT_USER;
    case Hive::kClassesRoot:
      return HKEY_CLASSES_ROOT;
  }
  return HKEY_LOCAL_MACHINE;
}

// An open registry key, closed when it goes out of scope.
class Key {
 public:
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  // Returns the LSTATUS as a WinError, zero on success, which lets callers write if (WinError rc =
  // k.Open(...)) return rc; the 64-bit view flag is added to every requested access.
  WinError Open(Hive hive, std::string_view path, REGSAM access) {
    return RegOpenKeyExW(RootOf(hive), win::Wide(path).c_str(), 0, access | KEY_WOW64_64KEY,
                         &key_);
  }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace

// Creates the key or opens it if present, asking only KEY_READ, and closes it at once: callers
// learn success, not a handle.
WinError WinMachine::RegCreateKey(Hive hive, std::string_view key) {
  HKEY created = nullptr;
  const LSTATUS rc = RegCreateKeyExW(RootOf(hive), win::Wide(key).c_str(), 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WOW64_64KEY, nullptr,
                                     &created, nullptr);
  if (rc == ERROR_SUCCESS) RegCloseKey(created);
  return rc;
}

// Existence means openable for KEY_READ, so a key that denies reading reports false.
bool WinMachine::RegKeyExists(Hive hive, std::string_view key) const {
  Key k;
  return k.Open(hive, key, KEY_READ) == ERROR_SUCCESS;
}

WinError WinMachine::RegQueryValue(Hive hive, std::string_view key, std::string_view name,
                                   RegValue* value) const {
  Key k;
  if (WinError rc = k.Open(hive, key, KEY_QUERY_VALUE)) return rc;
  const std::wstring wname = win::Wide(name);
  // Starts at 256 bytes; on ERROR_MORE_DATA size holds the needed length and the loop retries with
  // 64 bytes to spare. For a 300-byte value the first call reports 300, the buffer becomes 364,
  // and the second call succeeds with data cut back to 300.
  std::vector<uint8_t> data(256);
  for (;;) {
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(data.size());
    const LSTATUS rc = RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type, data.data(), &size);
    if (rc == ERROR_MORE_DATA) {
      // The value grew between two calls, or the first buffer was short: ask again with room.
      data.resize(size + 64);
      continue;
    }
    if (rc != ERROR_SUCCESS) return rc;
    data.resize(size);
    value->type = static_cast<RegType>(type);
    value->data = std::move(data);
    return kErrorSuccess;
  }
}

// The key must already exist: it is opened, never created, and the bytes are written exactly as
// given.
WinError WinMachine::RegSetValue(Hive hive, std::string_view key, std::string_view name,
                                 const RegValue& value) {
  Key k;
  if (WinError rc = k.Open(hive, key, KEY_SET_VALUE)) return rc;
  return RegSetValueExW(k.get(), win::Wide(name).c_str(), 0, static_cast<DWORD>(value.type),
                        value.data.data(), static_cast<DWORD>(value.data.size()));
}

WinError WinMachine::RegDeleteValue(Hive hive, std::string_view key, std::string_view name) {
  Key k;
  if (WinError rc = k.Open(hive, key, KEY_SET_VALUE)) return rc;
  return RegDeleteValueW(k.get(), win::Wide(name).c_str());
}

WinError WinMachine::RegDeleteKey(Hive hive, std::string_view key) {
  // RegDeleteKeyExW itself refuses a key with sub-keys (kErrorAccessDenied), as the contract says.
  return RegDeleteKeyExW(RootOf(hive), win::Wide(key).c_str(), KEY_WOW64_64KEY, 0);
}

WinError WinMachine::RegEnumKeys(Hive hive, std::string_view key,
                                 std::vector<std::string>* names) const {
  Key k;
  if (WinError rc = k.Open(hive, key, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE)) return rc;
  // The list is cleared only after the key opens, so an open failure leaves the caller's vector
  // untouched.
  names->clear();
  // Key names are at most 255 characters.
  wchar_t name[256];
  for (DWORD index = 0;; ++index) {
    // length is reset each turn because the call overwrites it with the characters copied,
    // terminator excluded.
    DWORD length = 256;
    const LSTATUS rc =
        RegEnumKeyExW(k.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return kErrorSuccess;
    if (rc != ERROR_SUCCESS) return rc;
    names->push_back(win::Narrow(std::wstring_view(name, length)));
  }
}

WinError WinMachine::RegEnumValues(Hive hive, std::string_view key,
                                   std::vector<std::pair<std::string, RegValue>>* values) const {
  Key k;
  if (WinError rc = k.Open(hive, key, KEY_QUERY_VALUE)) return rc;
  values->clear();
  DWORD max_name = 0;
  DWORD max_data = 0;
  // max_name excludes the terminator, hence the +1 below; max_data is the largest value in bytes
  // at query time.
  if (LSTATUS rc = RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, &max_name, &max_data, nullptr, nullptr)) {
    return rc;
  }
  std::vector<wchar_t> name(max_name + 1);
  std::vector<uint8_t> data(max_data);
  for (DWORD index = 0;; ++index) {
    DWORD name_length = static_cast<DWORD>(name.size());
    DWORD data_size = static_cast<DWORD>(data.size());
    DWORD type = 0;
    const LSTATUS rc = RegEnumValueW(k.get(), index, name.data(), &name_length, nullptr, &type,
                                     data.data(), &data_size);
    if (rc == ERROR_NO_MORE_ITEMS) return kErrorSuccess;
    if (rc == ERROR_MORE_DATA) {
      // A value written since the size query: make room and read this index again.
      name.resize(name.size() * 2 + 256);
      data.resize(data.size() * 2 + 256);
      // The decrement cancels the loop's increment so the same index is read again; at index 0 the
      // unsigned value wraps and comes back to 0.
      --index;
      continue;
    }
    if (rc != ERROR_SUCCESS) return rc;
    RegValue value;
    value.type = static_cast<RegType>(type);
    // Only the bytes this value filled are copied, not the whole buffer.
    value.data.assign(data.begin(), data.begin() + data_size);
    values->emplace_back(win::Narrow(std::wstring_view(name.data(), name_length)),
                         std::move(value));
  }
}

}  // namespace platform
