/*
 * Checks archive member names one component at a time and builds Windows paths from the components
 * it accepts. SplitMemberName's output feeds JoinWindows, which joins the first `count` of those
 * components.
 */
#include "archive/member_name.h"

namespace archive {

bool SplitMemberName(std::string_view name, std::vector<std::string>* parts, std::string* why) {
  parts->clear();
  if (name.empty()) {
    *why = "an empty name";
    return false;
  }
  if (name.front() == '/' || name.front() == '\\') {
    *why = "an absolute name";
    return false;
  }
  size_t start = 0;
  // The loop runs until start passes the end, so the part after the last separator is seen. A name
  // ending in a separator yields an empty final part, which is skipped.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    for (char c : part) {
      if (static_cast<unsigned char>(c) < 0x20) {
        *why = "a control character";
        return false;
      }
      if (c == ':') {
        *why = parts->empty() ? "a drive letter" : "a colon";
        return false;
      }
    }
    // Catches "..", and also "...", ". " and similar; a lone "." was already dropped above.
    if (part.find_first_not_of(". ") == std::string_view::npos) {
      *why = "a \"..\" component";
      return false;
    }
    parts->emplace_back(part);
  }
  // For example, ".//." passes every check and leaves nothing to create.
  if (parts->empty()) {
    *why = "no file name";
    return false;
  }
  return true;
}

std::string JoinWindows(std::string_view directory, const std::vector<std::string>& parts,
                        size_t count) {
  std::string path(directory);
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  // With count = parts.size() - 1 this yields the member's parent; count 0 gives the directory
  // alone.
  for (size_t i = 0; i < count; ++i) {
    path.push_back('\\');
    path += parts[i];
  }
  return path;
}

}  // namespace archive
