#pragma once

// How Windows compares registry names: without regard to case, by its up-case table.

#include <string>
#include <string_view>

namespace platform {

// The comparison key of a registry name: upper case for ASCII, Latin-1, Latin Extended-A, Greek
// and Cyrillic letters (simple one-to-one mappings, as the Windows up-case table does for these
// blocks). Other characters, and bytes that are not valid UTF-8, are kept unchanged.
std::string FoldRegistryName(std::string_view name);

}  // namespace platform
