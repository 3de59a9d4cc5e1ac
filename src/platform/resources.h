#pragma once

// Resources linked into the running executable at build time (cmake: pelorin_add_resource), found
// by type and numeric id as FindResourceW/LoadResource find them in a Windows image.

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// The bytes of the resource, valid for the life of the process; nullopt when the image has no such
// resource.
std::optional<std::string_view> FindResource(std::string_view type, uint32_t id);

}  // namespace platform
