/*
 * Converts an IpcPacket to and from a JSON object, and to and from the NUL-terminated wire text.
 * On send, ToWire builds the object with ToJson and dumps it. On receive, FromWire cuts the text
 * at its first NUL, refuses deep nesting with a cheap character scan, and parses without
 * exceptions. FromJson then checks the required numbers through ReadInt32 and each optional member
 * by its kind.
 */
#include "ipc/ipc_packet.h"

#include <cmath>
#include <limits>

namespace ipc {
namespace {

using nlohmann::json;

// Numbers from another process are range-checked before they narrow: a float out of range would
// be undefined behaviour in the conversion, and a wrapped integer would address another kind.
bool ReadInt32(const json& object, const char* key, int32_t* out) {
  auto it = object.find(key);
  // A missing key, or a value of another kind such as the string "5" or true, fails.
  if (it == object.end() || !it->is_number()) return false;
  constexpr auto kMin = std::numeric_limits<int32_t>::min();
  constexpr auto kMax = std::numeric_limits<int32_t>::max();
  // The parser keeps non-negative integers as unsigned, so 3000000000 arrives here and fails
  // against kMax.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(kMax)) return false;
    *out = static_cast<int32_t>(v);
  } else if (it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    if (v < kMin || v > kMax) return false;
    *out = static_cast<int32_t>(v);
  } else {
    double v = it->get<double>();
    // NaN and infinities fail. A finite value in range is truncated toward zero, so 2.7 reads as
    // 2.
    if (!std::isfinite(v) || v < kMin || v > kMax) return false;
    *out = static_cast<int32_t>(v);
  }
  return true;
}

// Packets nest a few levels deep. The JSON parser needs seconds for a megabyte of brackets, and
// the receive loop must not stall on a hostile message, so deeper texts are refused up front.
constexpr int kMaxNesting = 128;

bool NestingWithinLimit(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  // Brackets inside string literals are not counted, and a backslash escape keeps \" from ending a
  // string, so {"a":"[["} reaches depth 1 only.
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  // Only depth is judged here; unbalanced or otherwise malformed text is left for the parser to
  // reject.
  return true;
}

}  // namespace

json ToJson(const IpcPacket& packet) {
  json j = json::object();
  j["from"] = packet.from;
  j["to"] = packet.to;
  j["msg_id"] = packet.msg_id;
  j["data"] = packet.data;
  if (packet.uac) j["uac"] = *packet.uac;
  if (packet.handle_self_ipc) j["handle_self_ipc"] = *packet.handle_self_ipc;
  if (packet.unique_id) j["unique_id"] = *packet.unique_id;
  if (packet.from_process_id) j["from_process_id"] = *packet.from_process_id;
  if (packet.to_process_id) j["to_process_id"] = *packet.to_process_id;
  if (packet.response_channel) j["response_channel"] = *packet.response_channel;
  return j;
}

bool FromJson(const json& j, IpcPacket* packet) {
  if (!j.is_object()) return false;
  IpcPacket p;
  if (!ReadInt32(j, "from", &p.from) || !ReadInt32(j, "to", &p.to) ||
      !ReadInt32(j, "msg_id", &p.msg_id)) {
    return false;
  }
  auto data = j.find("data");
  if (data == j.end()) return false;
  p.data = *data;
  try {
    if (auto it = j.find("uac"); it != j.end()) p.uac = it->get<bool>();
    if (auto it = j.find("handle_self_ipc"); it != j.end()) {
      p.handle_self_ipc = it->get<bool>();
    }
    if (auto it = j.find("unique_id"); it != j.end()) p.unique_id = it->get<std::string>();
    if (auto it = j.find("from_process_id"); it != j.end()) {
      // Integer values of either sign pass this check; floating-point values are refused.
      if (!it->is_number_integer()) return false;
      p.from_process_id = it->get<uint64_t>();
    }
    if (auto it = j.find("to_process_id"); it != j.end()) {
      if (!it->is_number_integer()) return false;
      p.to_process_id = it->get<uint64_t>();
    }
    if (auto it = j.find("response_channel"); it != j.end()) {
      p.response_channel = it->get<std::string>();
    }
  } catch (const json::exception&) {
    return false;  // an optional member of the wrong kind
  }
  *packet = std::move(p);
  return true;
}

std::string ToWire(const IpcPacket& packet) {
  // Compact output (no indent), non-ASCII kept as UTF-8, and invalid UTF-8 replaced instead of
  // throwing.
  std::string text = ToJson(packet).dump(-1, ' ', false, json::error_handler_t::replace);
  text.push_back('\0');
  return text;
}

std::optional<IpcPacket> FromWire(std::string_view message) {
  size_t nul = message.find('\0');
  // Anything after the first NUL is ignored.
  if (nul != std::string_view::npos) message = message.substr(0, nul);
  if (!NestingWithinLimit(message)) return std::nullopt;
  // With exceptions off, a syntax error yields a discarded value instead of throwing.
  json j = json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  IpcPacket packet;
  if (!FromJson(j, &packet)) return std::nullopt;
  return packet;
}

}  // namespace ipc
