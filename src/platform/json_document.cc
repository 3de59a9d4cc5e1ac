// The shared read-only JSON document of machine.h.

#include <nlohmann/json.hpp>

#include "platform/machine.h"

namespace platform {

JsonDocument::JsonDocument(nlohmann::json document)
    : document_(std::make_shared<const nlohmann::json>(std::move(document))) {}

const nlohmann::json& JsonDocument::operator*() const {
  static const nlohmann::json kNull;
  return document_ ? *document_ : kNull;
}

}  // namespace platform
