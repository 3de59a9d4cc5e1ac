/*
 * Reproduces the path normalisation of GetFullPathNameW without touching a filesystem. SplitRoot
 * recognises a drive or UNC root, Normalize rebuilds the names after it, and NormalizeWindowsPath
 * chooses whether the root and leading names come from `path` or from `cwd` for absolute, rooted,
 * drive-relative and relative input. SplitDrivePath expects a normalised drive path, and
 * IsValidWindowsName judges a single component.
 */
#include "platform/windows_path.h"

namespace platform {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char UpperLetter(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Splits the root of an absolute path: "C:" or "\\server\share". Returns the root (drive letters
// upper-cased) and sets *rest to what follows it; empty root when `path` is not absolute.
std::string SplitRoot(std::string_view path, std::string_view* rest) {
  // "C:x" without a separator is not absolute and falls through to the drive-relative case; `rest`
  // starts at the separator, so "C:\x" leaves "\x".
  if (path.size() >= 3 && IsLetter(path[0]) && path[1] == ':' && IsSeparator(path[2])) {
    *rest = path.substr(2);
    return std::string(1, UpperLetter(path[0])) + ":";
  }
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // \\server\share: the root spans two names.
    size_t pos = 2;
    int names = 0;
    // For "\\srv\share\a" the first scan stops at index 5 and steps over it, the second stops at
    // 11, so the root is "\\srv\share" and `rest` is "\a"; "\\srv" alone yields that root and an
    // empty rest.
    while (pos < path.size() && names < 2) {
      while (pos < path.size() && !IsSeparator(path[pos])) ++pos;
      ++names;
      if (names < 2 && pos < path.size()) ++pos;
    }
    std::string root(path.substr(0, pos));
    for (char& c : root) {
      if (c == '/') c = '\\';
    }
    *rest = path.substr(pos);
    return root;
  }
  return {};
}

std::string Normalize(const std::string& root, std::string_view rest) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && IsSeparator(rest[pos])) ++pos;
    const size_t start = pos;
    while (pos < rest.size() && !IsSeparator(rest[pos])) ++pos;
    // Start equals pos only when separators ran to the end of `rest`.
    if (pos == start) break;
    std::string name(rest.substr(start, pos - start));
    if (name == ".") continue;
    if (name == "..") {
      // A ".." at the root is dropped, so the result never climbs above the root.
      if (!names.empty()) names.pop_back();
      continue;
    }
    // One trailing period goes ("a." is "a"); two or more name a real file ("..." stays).
    if (name.size() >= 2 && name.back() == '.' && name[name.size() - 2] != '.') name.pop_back();
    names.push_back(std::move(name));
  }
  // With no names left the root's own separator already ends the output, so no second one is
  // added.
  bool trailing = !rest.empty() && IsSeparator(rest.back()) && !names.empty();
  if (!trailing && !names.empty()) {
    std::string& last = names.back();
    while (!last.empty() && (last.back() == '.' || last.back() == ' ')) last.pop_back();
    if (last.empty()) {
      names.pop_back();
      trailing = !names.empty();
    }
  }
  std::string out = root;
  // The root always gets a separator, so "C:" with no names becomes "C:\".
  out.push_back('\\');
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back('\\');
    out += names[i];
  }
  if (trailing) out.push_back('\\');
  return out;
}

}  // namespace

std::string NormalizeWindowsPath(std::string_view path, std::string_view cwd) {
  // Four characters: two backslashes, a question mark and a backslash.
  if (path.size() >= 4 && path.substr(0, 4) == "\\\\?\\") return std::string(path);
  std::string_view rest;
  std::string root = SplitRoot(path, &rest);
  if (!root.empty()) return Normalize(root, rest);

  std::string_view cwd_rest;
  std::string cwd_root = SplitRoot(cwd, &cwd_rest);
  // Any cwd that is neither drive nor UNC absolute is treated as "C:\".
  if (cwd_root.empty()) cwd_root = "C:";  // no usable cwd: the system drive's root
  if (path.size() >= 2 && IsLetter(path[0]) && path[1] == ':') {
    // "D:x" (drive-relative): relative to cwd when cwd is on D:, else to D:'s root.
    const std::string drive = std::string(1, UpperLetter(path[0])) + ":";
    // Example: with cwd "D:\w", "d:x" gives "D:\w\x", while "E:x" gives "E:\x"; a UNC cwd never
    // matches a drive.
    if (drive == cwd_root)
      return Normalize(cwd_root, std::string(cwd_rest) + "\\" + std::string(path.substr(2)));
    return Normalize(drive, path.substr(2));
  }
  // A rooted "\x" with cwd "\\srv\share\d" gives "\\srv\share\x".
  if (!path.empty() && IsSeparator(path[0])) return Normalize(cwd_root, path);
  return Normalize(cwd_root, std::string(cwd_rest) + "\\" + std::string(path));
}

bool SplitDrivePath(std::string_view full_path, DrivePath* out) {
  if (full_path.size() < 3 || !IsLetter(full_path[0]) || full_path[1] != ':' ||
      !IsSeparator(full_path[2])) {
    return false;
  }
  out->drive = UpperLetter(full_path[0]);
  out->names.clear();
  // Names start after "C:\"; empty names from doubled separators are skipped below.
  size_t pos = 3;
  while (pos < full_path.size()) {
    const size_t start = pos;
    while (pos < full_path.size() && !IsSeparator(full_path[pos])) ++pos;
    if (pos > start) out->names.emplace_back(full_path.substr(start, pos - start));
    // Steps over the separator that ended the name, or past the end.
    ++pos;
  }
  return true;
}

bool IsValidWindowsName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Bytes at or above 0x80 pass, so UTF-8 names are accepted.
    if (u < 0x20) return false;
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '|':
      case '?':
      case '*':
      // Separators are refused as well, since a name must be exactly one component.
      case '\\':
      case '/':
        return false;
      default:
        break;
    }
  }
  return true;
}

}  // namespace platform
