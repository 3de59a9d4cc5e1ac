#pragma once

// The message record exchanged between processes of the product family, and its wire form: the
// compact JSON object (members in ascending key order, non-ASCII as UTF-8) followed by one NUL.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ipc {

struct IpcPacket {
  int32_t from = 0;    // sender's client type
  int32_t to = 0;      // receiver's client type
  int32_t msg_id = 0;  // selects the handler
  nlohmann::json data;
  std::optional<bool> uac;              // the sender runs elevated
  std::optional<bool> handle_self_ipc;  // the sending process may receive it itself
  std::optional<std::string> unique_id;
  std::optional<uint64_t> from_process_id;
  std::optional<uint64_t> to_process_id;  // 0: any process
  std::optional<std::string> response_channel;
};

// "from", "to", "msg_id" and "data" always; each optional member only when it holds a value.
nlohmann::json ToJson(const IpcPacket& packet);

// False (and *packet unspecified) when "from", "to", "msg_id" or "data" is missing, one of the
// first three is not a number within the 32-bit range, or an optional member has the wrong kind.
bool FromJson(const nlohmann::json& json, IpcPacket* packet);

// The wire text: compact JSON plus the terminating NUL. Text that is not valid UTF-8 inside
// `data` is replaced (U+FFFD) rather than failing the send.
std::string ToWire(const IpcPacket& packet);

// Reads a received message: the text up to its first NUL, parsed and read as above. nullopt for
// anything that is not a well-formed packet, and for JSON nested more than 128 levels deep.
std::optional<IpcPacket> FromWire(std::string_view message);

}  // namespace ipc
