#pragma once

// The content directory of the file server: maps request paths to files without ever leaving the
// directory, and remembers each file's MD5 so that large files are hashed once.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace backend {

enum class Lookup { kFound, kNotFound, kForbidden };

struct ContentFile {
  std::string relative;  // normalised path under the content directory, "/"-separated
  std::string host_path;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
};

class ContentDir {
 public:
  // `root` may be empty: then nothing is found.
  explicit ContentDir(const std::string& root);

  const std::string& root() const { return root_; }

  // `relative` is the decoded path after "/files/". Paths with ".." segments, and paths that
  // resolve (through symbolic links) outside the root, are kForbidden; directories and missing
  // files are kNotFound.
  Lookup Find(const std::string& relative, ContentFile* file) const;

  // Lower-case hexadecimal MD5 of the file, cached by path, size and modification time. Empty
  // when the file cannot be read.
  std::string Md5(const ContentFile& file);

 private:
  std::string root_;  // canonical, no trailing "/"
  std::mutex mutex_;  // guards md5_cache_
  std::map<std::string, std::pair<std::pair<uint64_t, int64_t>, std::string>> md5_cache_;
};

// One "Range: bytes=..." header against a body of `size` bytes.
enum class RangeKind { kNone, kSatisfiable, kUnsatisfiable };
struct ByteRange {
  uint64_t first = 0;
  uint64_t length = 0;
};
// kNone for a missing header, a unit other than bytes, several ranges or a malformed text (all
// answered with the whole body, as a server that ignores Range does).
RangeKind ParseRange(const std::string& header, uint64_t size, ByteRange* range);

}  // namespace backend
