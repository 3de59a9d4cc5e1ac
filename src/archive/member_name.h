#pragma once

// The rules that keep an archive's members inside the directory they are extracted to.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace archive {

// Splits a member name into the components it may create below the target directory. Both "/"
// and "\" separate: the archive may come from either system and the machine is Windows. Refused
// (false, with *why): an absolute name, a drive or device prefix ("C:", "\\server"), a ".."
// component or one of dots and spaces only (Windows strips trailing dots and spaces, so "... "
// would name the parent), a colon anywhere (drive-relative names, alternate streams), a control
// character and a name with nothing left. "." components and doubled separators are dropped.
bool SplitMemberName(std::string_view name, std::vector<std::string>* parts, std::string* why);

// `directory` (trailing separators dropped) joined with the first `count` of `parts` by "\\".
std::string JoinWindows(std::string_view directory, const std::vector<std::string>& parts,
                        size_t count);

}  // namespace archive
