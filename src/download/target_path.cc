#include "download/target_path.h"

#include "platform/current_machine.h"

namespace download {
namespace {

bool FileNameAcceptable(std::string_view path) {
  size_t slash = path.rfind('\\');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "." and ".." name directories, never a file to write.
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("\"*/:<>?\\|") == std::string_view::npos;
}

}  // namespace

bool NormalizeTargetPath(std::string_view path, std::string_view cwd, std::string* absolute) {
  std::string windows(path);
  for (char& c : windows) {
    if (c == '/') c = '\\';
  }
  if (!FileNameAcceptable(windows)) return false;
  std::string full = platform::Current().FullPath(windows, cwd);
  // "C:\dir\.." names a directory, not a file: the rule must hold for what will be written.
  if (full.empty() || !FileNameAcceptable(full)) return false;
  *absolute = std::move(full);
  return true;
}

}  // namespace download
