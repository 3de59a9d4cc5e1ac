/*
 * Reads registry values through the current machine, accepting one only when its stored type and
 * byte length match what is asked, and writes text and 64-bit numbers after creating the key. Text
 * is decoded as little-endian UTF-16 up to the first NUL and returned as UTF-8; numbers are packed
 * and unpacked least significant byte first, so WriteNumber and ReadQword round-trip. A failed
 * write is logged with the hive's name before false is returned.
 */
#include "common/registry.h"

#include <cstring>

#include "common/logger.h"
#include "platform/current_machine.h"
#include "platform/text.h"

namespace registry {

std::string ReadText(Hive hive, std::string_view key, std::string_view name,
                     std::string_view fallback) {
  platform::RegValue value;
  if (platform::Current().RegQueryValue(hive, key, name, &value) != platform::kErrorSuccess) {
    return std::string(fallback);
  }
  if (value.type != platform::RegType::kSz && value.type != platform::RegType::kExpandSz) {
    return std::string(fallback);
  }
  const auto& data = value.data;
  // Empty data and an odd byte count read as the fallback; "ab" stored with its terminator is 61
  // 00 62 00 00 00, six bytes, three units.
  if (data.size() < 2 || data.size() % 2 != 0) return std::string(fallback);
  std::u16string units(data.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    // Low byte first: the pair 41 00 becomes u'A'.
    units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  size_t nul = units.find(u'\0');
  // Data with no NUL is refused; with several, only the text before the first is kept.
  if (nul == std::u16string::npos) return std::string(fallback);
  units.resize(nul);
  return platform::Utf16ToUtf8(units);
}

std::optional<uint64_t> ReadQword(Hive hive, std::string_view key, std::string_view name) {
  platform::RegValue value;
  if (platform::Current().RegQueryValue(hive, key, name, &value) != platform::kErrorSuccess) {
    return std::nullopt;
  }
  if (value.type != platform::RegType::kQword || value.data.size() != 8) return std::nullopt;
  uint64_t number = 0;
  // Byte 7 is shifted in first and byte 0 last, so 2A 00 00 00 00 00 00 00 reads as 42.
  for (int i = 7; i >= 0; --i) number = (number << 8) | value.data[i];
  return number;
}

namespace {

const char* HiveName(Hive hive) {
  switch (hive) {
    case Hive::kLocalMachine:
      return "HKEY_LOCAL_MACHINE";
    case Hive::kCurrentUser:
      return "HKEY_CURRENT_USER";
    case Hive::kClassesRoot:
      return "HKEY_CLASSES_ROOT";
  }
  return "?";
}

bool WriteValue(Hive hive, std::string_view key, std::string_view name,
                const platform::RegValue& value) {
  platform::Machine& machine = platform::Current();
  // A failed creation may mean another process created the key meanwhile; the write decides.
  machine.RegCreateKey(hive, key);
  // Only this result decides success, whatever the creation returned.
  const platform::WinError error = machine.RegSetValue(hive, key, name, value);
  if (error != platform::kErrorSuccess) {
    // The step that called logs what it was doing; this line says where it failed.
    LOG("registry write failed: {}, {}\\{} value \"{}\"", error, HiveName(hive), key, name);
  }
  return error == platform::kErrorSuccess;
}

}  // namespace

bool WriteText(Hive hive, std::string_view key, std::string_view name, std::string_view text) {
  return WriteValue(hive, key, name, {platform::RegType::kSz, platform::ToRegSz(text)});
}

bool WriteNumber(Hive hive, std::string_view key, std::string_view name, uint64_t value) {
  platform::RegValue reg{platform::RegType::kQword, std::vector<uint8_t>(8)};
  // Byte i holds bits 8i to 8i+7, the layout ReadQword expects: 0x0102 is stored as 02 01 followed
  // by six zero bytes.
  for (int i = 0; i < 8; ++i) reg.data[i] = static_cast<uint8_t>(value >> (8 * i));
  return WriteValue(hive, key, name, reg);
}

}  // namespace registry
