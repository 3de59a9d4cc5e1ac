#pragma once

// The kinds of component a catalog lists. The codes are the catalog's; the names are also the
// components' registry sub-key names.

#include <cstdint>

enum class ComponentType : int32_t {
  Other = 0,
  Pelorin = 1,
  PelorinBox = 2,
  Image = 3,
  PlexaRuntime = 4,
  Zentorb = 5,
  ZXApplet = 6,
  HybridCloudRuntime = 7,
};

// "Other", "Pelorin", …; "" for a code outside the table.
const char* ComponentTypeName(ComponentType type);
