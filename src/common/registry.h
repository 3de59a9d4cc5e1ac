#pragma once

// Type-strict registry reads and the writes every module uses, over the current machine's
// registry (64-bit view). A value whose stored type or size does not fit what is asked for reads
// as absent: the registry is shared with other programs, and a value another program wrote with
// another type must not be taken at face value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/machine.h"

namespace registry {

using platform::Hive;

// A REG_SZ or REG_EXPAND_SZ value as UTF-8, up to its first NUL character. The data must be at
// least one UTF-16 unit long, of even size and contain a NUL; otherwise, and on any error,
// `fallback` is returned.
std::string ReadText(Hive hive, std::string_view key, std::string_view name,
                     std::string_view fallback);
// A REG_QWORD value of exactly 8 bytes; nullopt for anything else.
std::optional<uint64_t> ReadQword(Hive hive, std::string_view key, std::string_view name);

// Create the key (with parents) when it is missing, then write; true on success.
bool WriteText(Hive hive, std::string_view key, std::string_view name, std::string_view text);
bool WriteNumber(Hive hive, std::string_view key, std::string_view name, uint64_t value);

}  // namespace registry
