/*
 * Implements the journal's open, append and read-back under one mutex, plus hex and MD5 helpers.
 * Open truncates the file, Append stamps each entry with an increasing sequence number and the UTC
 * time and flushes it as one line, and ReadAll reopens the same path on a separate handle to
 * return everything written so far.
 */
#include "journal.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace backend {

bool Journal::Open(const std::string& path, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  file_ = std::fopen(path.c_str(), "w");  // one run, one journal
  if (file_ == nullptr) {
    *error = "cannot open journal " + path;
    return false;
  }
  path_ = path;
  return true;
}

Journal::~Journal() {
  if (file_ != nullptr) std::fclose(file_);
}

void Journal::Append(nlohmann::json entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_ == nullptr) return;
  // Sequence numbers start at 1 and are taken under the lock, so the order of lines in the file
  // always matches their seq order.
  entry["seq"] = ++seq_;
  entry["time"] = UtcNow();
  // Bodies from outside may hold invalid UTF-8; replace rather than throw.
  std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

std::string Journal::ReadAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string all;
  if (file_ == nullptr) return all;
  // A second read-only handle leaves the append handle's position alone; the fflush in Append has
  // already pushed every appended line to the file.
  FILE* in = std::fopen(path_.c_str(), "rb");
  if (in == nullptr) return all;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) all.append(buffer, n);
  std::fclose(in);
  return all;
}

std::string HexEncode(const void* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    // High nibble first, then low nibble: byte 0xA5 becomes 'a' then '5'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

std::string Md5Hex(const void* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr);
  return HexEncode(digest, length);
}

}  // namespace backend
