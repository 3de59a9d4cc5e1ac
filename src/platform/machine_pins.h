#pragma once

// Reading the pins of machine.json: each host answers a fact itself unless the machine's
// description pins it. Shared by both hosts so that a pin means the same on Linux and on Windows.

#include <nlohmann/json.hpp>

#include "platform/machine.h"

namespace platform::machine_pins {

// Sets *out from object[key] when it holds a value of out's type; otherwise leaves it as the
// system answered (a mistyped pin does not decide).
template <typename T>
void Pin(const nlohmann::json& object, const char* key, T* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  try {
    *out = it->template get<T>();
  } catch (const nlohmann::json::exception&) {
  }
}

// The object `name` of the description, or an empty object.
inline const nlohmann::json& Section(const MachineFacts& facts, const char* name) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (!facts.raw->is_object()) return kEmpty;
  auto it = facts.raw->find(name);
  return it != facts.raw->end() && it->is_object() ? *it : kEmpty;
}

// The top-level entry `name`, or null when the description has none.
inline const nlohmann::json* TopLevel(const MachineFacts& facts, const char* name) {
  if (!facts.raw->is_object()) return nullptr;
  auto it = facts.raw->find(name);
  return it == facts.raw->end() ? nullptr : &*it;
}

}  // namespace platform::machine_pins
