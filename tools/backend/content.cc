/*
 * Serves files from one content root. ContentDir resolves a request path to a regular file inside
 * the root. It hashes files with MD5 and keeps each hash for as long as the file's size and
 * modification time stay the same. ParseRange reads a single HTTP byte range against a file size.
 */
#include "content.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "journal.h"

namespace backend {
namespace {

std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return {};
  return resolved;
}

// At most 19 decimal digits are accepted, so any value fits in uint64_t and stoull cannot
// overflow.
bool ParseNumber(const std::string& text, uint64_t* value) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *value = std::stoull(text);
  return true;
}

}  // namespace

ContentDir::ContentDir(const std::string& root) {
  // The root is resolved once; a root that does not exist stays empty, and every lookup then
  // reports not found.
  if (!root.empty()) root_ = Canonical(root);
}

Lookup ContentDir::Find(const std::string& relative, ContentFile* file) const {
  if (root_.empty()) return Lookup::kNotFound;
  std::string normal;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    std::string segment = relative.substr(start, slash - start);
    start = slash + 1;
    // Empty and "." segments are dropped, so "a//./b.txt" becomes "a/b.txt".
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." || segment.find('\\') != std::string::npos ||
        segment.find('\0') != std::string::npos) {
      return Lookup::kForbidden;
    }
    if (!normal.empty()) normal += '/';
    normal += segment;
  }
  if (normal.empty()) return Lookup::kNotFound;
  // Symbolic links are resolved, and a result outside root_ plus a slash is forbidden; a link that
  // leads out of the tree is refused just as ".." is.
  std::string real = Canonical(root_ + "/" + normal);
  if (real.empty()) return Lookup::kNotFound;
  if (real.compare(0, root_.size() + 1, root_ + "/") != 0) return Lookup::kForbidden;
  struct stat st;
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Lookup::kNotFound;
  file->relative = normal;
  file->host_path = real;
  file->size = static_cast<uint64_t>(st.st_size);
  file->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return Lookup::kFound;
}

std::string ContentDir::Md5(const ContentFile& file) {
  const auto stamp = std::make_pair(file.size, file.mtime_ns);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = md5_cache_.find(file.host_path);
    // A cached hash counts only while the size and modification time match, so a changed file is
    // hashed again.
    if (it != md5_cache_.end() && it->second.first == stamp) return it->second.second;
  }
  // Hashed outside the lock: a large file must not hold up requests for other files. Two first
  // requests for the same file may both hash it; the answers agree.
  int fd = ::open(file.host_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
  std::vector<char> buffer(1 << 20);
  ssize_t n;
  bool ok = true;
  while ((n = ::read(fd, buffer.data(), buffer.size())) != 0) {
    if (n < 0) {
      ok = false;
      break;
    }
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  // A read error returns an empty string and caches nothing.
  if (!ok) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex = HexEncode(digest, length);
  std::lock_guard<std::mutex> lock(mutex_);
  md5_cache_[file.host_path] = {stamp, hex};
  return hex;
}

RangeKind ParseRange(const std::string& header, uint64_t size, ByteRange* range) {
  const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0) return RangeKind::kNone;
  std::string spec = header.substr(prefix.size());
  while (!spec.empty() && spec.back() == ' ') spec.pop_back();
  while (!spec.empty() && spec.front() == ' ') spec.erase(0, 1);
  // A list of several ranges is treated as if there were no range header at all.
  if (spec.find(',') != std::string::npos) return RangeKind::kNone;
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return RangeKind::kNone;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  uint64_t first = 0, last = 0;
  if (a.empty()) {  // suffix range: the last N bytes
    if (!ParseNumber(b, &last) || last == 0) return RangeKind::kNone;
    if (size == 0) return RangeKind::kUnsatisfiable;
    // For a size of 1000, "-500" gives bytes 500 to 999, and "-2000" gives the whole file.
    range->length = last < size ? last : size;
    range->first = size - range->length;
    return RangeKind::kSatisfiable;
  }
  if (!ParseNumber(a, &first)) return RangeKind::kNone;
  if (b.empty()) {
    // An open range runs to the end: "100-" of 1000 bytes covers bytes 100 to 999, a length of
    // 900.
    last = size == 0 ? 0 : size - 1;
  } else if (!ParseNumber(b, &last) || last < first) {
    return RangeKind::kNone;
  }
  // A start at or past the end cannot be served; an end past it is clamped to the last byte.
  if (first >= size) return RangeKind::kUnsatisfiable;
  if (last >= size) last = size - 1;
  range->first = first;
  range->length = last - first + 1;
  return RangeKind::kSatisfiable;
}

}  // namespace backend
