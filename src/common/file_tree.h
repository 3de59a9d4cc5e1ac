#pragma once

// Removing a directory tree the way start-up clean-up must on Windows, where a directory whose
// last entries are still being deleted by another handle reports "directory not empty" or
// "access denied" for a moment after its entries are gone.

#include <string_view>

#include "platform/machine.h"

inline constexpr int kRemoveTreeRetries = 10;

// Removes `path` with everything in it (a file is simply removed). When the directory does not
// go at once ("directory not empty" or "access denied"), deletes its entries depth first and
// retries the directory up to kRemoveTreeRetries times while the error stays one of those two.
// Symbolic links (reparse points) are removed themselves and never followed, `path` included.
// Returns the last error: 0 when the path is gone, kErrorFileNotFound when it was not there.
platform::WinError RemoveTree(platform::Machine& machine, std::string_view path);

// "<a>\<b>" without doubling a separator already at the end of `a`.
std::string JoinPath(std::string_view a, std::string_view b);
