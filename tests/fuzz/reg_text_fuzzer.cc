// The registry's text forms: key names and types as users type them, `add /d` data, and the .reg
// writer, whose input is whatever any process stored in the registry (names and value bytes of
// any kind, including types this machine never writes and strings without their terminator).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "reg_text.h"

namespace {

constexpr platform::RegType kAddTypes[] = {
    platform::RegType::kNone,   platform::RegType::kSz,    platform::RegType::kExpandSz,
    platform::RegType::kBinary, platform::RegType::kDword, platform::RegType::kMultiSz,
    platform::RegType::kQword,
};

platform::RegValue StoredValue(FuzzedDataProvider& provider) {
  platform::RegValue value;
  value.type = static_cast<platform::RegType>(provider.ConsumeIntegralInRange<uint32_t>(0, 12));
  value.data = provider.ConsumeBytes<uint8_t>(provider.ConsumeIntegralInRange<size_t>(0, 512));
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  switch (provider.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: {  // a key name, a type name
      const std::string text = provider.ConsumeRandomLengthString(256);
      if (std::optional<regtool::KeyPath> key = regtool::ParseKeyPath(text)) {
        std::optional<regtool::KeyPath> again = regtool::ParseKeyPath(regtool::FullKeyName(*key));
        if (!again || again->hive != key->hive || again->subkey != key->subkey) std::abort();
      }
      if (std::optional<platform::RegType> type = regtool::ParseTypeName(text)) {
        if (!regtool::ParseTypeName(regtool::TypeName(*type))) std::abort();
      }
      break;
    }
    case 1: {  // add /t TYPE /s SEPARATOR /d DATA, then the value as query prints it
      const platform::RegType type = provider.PickValueInArray(kAddTypes);
      const std::string separator = provider.ConsumeRandomLengthString(8);
      const std::string text = provider.ConsumeRemainingBytesAsString();
      platform::RegValue value;
      std::string error;
      if (regtool::ParseAddData(type, text, separator, &value, &error)) {
        if (value.type != type) std::abort();
        regtool::FormatQueryLine("name", value);
      }
      break;
    }
    default: {  // export of keys holding whatever was stored
      std::vector<regtool::ExportedKey> keys(provider.ConsumeIntegralInRange<size_t>(0, 4));
      for (regtool::ExportedKey& key : keys) {
        key.full_name = provider.ConsumeRandomLengthString(128);
        const size_t values = provider.ConsumeIntegralInRange<size_t>(0, 6);
        for (size_t i = 0; i < values; ++i) {
          std::string name = provider.ConsumeRandomLengthString(64);
          key.values.emplace_back(std::move(name), StoredValue(provider));
          regtool::FormatQueryData(key.values.back().second);
          regtool::DecodeRegString(key.values.back().second.data);
        }
      }
      const std::string text = regtool::FormatRegFile(keys);
      const std::string file = regtool::EncodeUtf16LeWithBom(text);
      if (file.size() < 2) std::abort();
      break;
    }
  }
  return 0;
}
