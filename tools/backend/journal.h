#pragma once

// The request journal: one JSON object per line, appended as each request arrives, so a test can
// read what the back-end received in order. Thread-safe.

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "shared/utc_time.h"

namespace backend {

class Journal {
 public:
  // Creates or empties `path`. On failure returns false with *error.
  bool Open(const std::string& path, std::string* error);
  ~Journal();

  // Adds "seq" and "time" and appends the entry as one line, flushed before returning so that a
  // client that got its answer finds the line.
  void Append(nlohmann::json entry);

  // The whole journal so far.
  std::string ReadAll();

  const std::string& path() const { return path_; }

 private:
  std::mutex mutex_;  // guards file_ and seq_
  std::string path_;
  FILE* file_ = nullptr;
  uint64_t seq_ = 0;
};

// Current UTC time as "2026-01-31T12:34:56.789Z".
using tools::UtcNow;

// Lower-case hexadecimal MD5 of `data`.
std::string Md5Hex(const void* data, size_t size);
std::string HexEncode(const void* data, size_t size);

}  // namespace backend
