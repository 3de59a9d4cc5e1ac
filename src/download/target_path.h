#pragma once

#include <string>
#include <string_view>

namespace download {

// The rules a target path must meet before a download starts: every '/' becomes '\'; the file
// name (the text after the last '\') is not empty and holds none of  " * / : < > ? \ |  ; the
// path is then made absolute against `cwd` (a Windows-form absolute directory; empty: the process's
// current directory) by the current machine's full-path rules. Returns false, leaving *absolute
// untouched, when a rule fails.
bool NormalizeTargetPath(std::string_view path, std::string_view cwd, std::string* absolute);

}  // namespace download
