#include "platform/resources.h"

#include "platform/text.h"

namespace {

// One descriptor as cmake/PelorinResources.cmake lays it out in the pelorin_rtab section: four
// 64-bit words.
struct ResourceEntry {
  const char* type;
  uint64_t id;
  const char* data;
  uint64_t size;
};
static_assert(sizeof(ResourceEntry) == 32);

}  // namespace

// The linker defines these around the section when an image has one; weak, so an executable
// without resources links and simply has none.
extern "C" {
extern const ResourceEntry __start_pelorin_rtab[] __attribute__((weak));
extern const ResourceEntry __stop_pelorin_rtab[] __attribute__((weak));
}

namespace platform {

std::optional<std::string_view> FindResource(std::string_view type, uint32_t id) {
  const ResourceEntry* begin = __start_pelorin_rtab;
  const ResourceEntry* end = __stop_pelorin_rtab;
  if (begin == nullptr || end == nullptr) return std::nullopt;
  for (const ResourceEntry* entry = begin; entry < end; ++entry) {
    // Resource type names compare without regard to case, as FindResourceW compares them.
    if (entry->id == id && EqualsIgnoreCase(entry->type, type)) {
      return std::string_view(entry->data, entry->size);
    }
  }
  return std::nullopt;
}

}  // namespace platform
