#pragma once

// Windows path rules that need no machine: the normalisation of GetFullPathNameW and the names
// Windows refuses. Machine::FullPath and the path mapping build on these.

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// GetFullPathNameW: "/" becomes "\", runs of separators collapse, "." and ".." are resolved (never
// above the root), a name ending in one period loses it, and the last name loses its trailing
// periods and spaces unless the path ends with a separator. A relative path joins `cwd`, a rooted
// one ("\x") takes the root of `cwd`, and "D:x" joins `cwd` when that lies on D: and the root of D:
// otherwise. `cwd` should be absolute ("C:\dir" or "\\server\share\dir"); any other cwd counts as
// "C:\". "\\?\" paths are returned unchanged.
std::string NormalizeWindowsPath(std::string_view path, std::string_view cwd);

// A drive-absolute path ("C:\a\b", after NormalizeWindowsPath) split into its drive letter (upper
// case) and names. False for any other form (UNC, device, relative).
struct DrivePath {
  char drive = 0;
  std::vector<std::string> names;
};
bool SplitDrivePath(std::string_view full_path, DrivePath* out);

// False for names that Windows refuses in a path component: control characters and < > : " | ? *.
bool IsValidWindowsName(std::string_view name);

}  // namespace platform
