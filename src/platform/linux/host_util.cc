/*
 * Helpers for the host machine's files: string operations on host paths, `stat` checks, a
 * whole-file read, a 64-bit FNV-1a hash and the encoding of object names as file-name components.
 * The path helpers only split and join text and never touch the disk. `IsDirectory`, `Exists`,
 * `ReadHostFile` and `RealPath` do query the file system.
 */
#include "platform/linux/host_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/text.h"

namespace platform::host {

// A slash is added only when `dir` is empty or lacks a trailing one, so "" + "b" gives "/b" and
// "a/" + "b" gives "a/b".
std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

// Splits at the last slash: "a/b/" gives "a/b", "/a" gives "/" and "a" gives ".".
std::string Dirname(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Takes what follows the last slash, so "a/b/" gives an empty name.
std::string Basename(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat, so a dangling symbolic link still counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

WinError MissingError(const std::string& path) {
  return IsDirectory(Dirname(path)) ? kErrorFileNotFound : kErrorPathNotFound;
}

// `data` is cleared only once the open succeeds, and reads interrupted by a signal are retried. If
// a read fails, `data` keeps what was read so far and false is returned.
bool ReadHostFile(const std::string& path, std::string* data) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  data->clear();
  char buffer[65536];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    data->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

std::string RealPath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string out(resolved);
  free(resolved);
  return out;
}

// A ".." at the root is dropped, and relative input comes out absolute: "/../a/./b//" and "a/b"
// both give "/a/b", and "" gives "/".
std::string LexicallyNormal(std::string_view path) {
  std::vector<std::string_view> names;
  size_t pos = 0;
  while (pos < path.size()) {
    while (pos < path.size() && path[pos] == '/') ++pos;
    const size_t start = pos;
    while (pos < path.size() && path[pos] != '/') ++pos;
    // This happens only when trailing slashes ran up to the end of the path.
    if (pos == start) break;
    const std::string_view name = path.substr(start, pos - start);
    if (name == ".") continue;
    if (name == "..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  std::string out;
  for (std::string_view name : names) {
    out.push_back('/');
    out += name;
  }
  return out.empty() ? "/" : out;
}

// Each byte is first XORed into the hash and then multiplied by the FNV prime. An empty input
// returns the offset basis unchanged.
uint64_t Fnv1a(std::string_view data) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : data) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string EncodeNameComponent(std::string_view name) { return PercentEncode(name, "._-"); }

}  // namespace platform::host
