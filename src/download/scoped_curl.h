#pragma once

#include "net/curl.h"

namespace download {

// Owns one libcurl easy handle (the file-information request's) and cleans it up.
// Used by one thread at a time.
class ScopedCurl {
 public:
  ScopedCurl();
  ~ScopedCurl();
  ScopedCurl(const ScopedCurl&) = delete;
  ScopedCurl& operator=(const ScopedCurl&) = delete;

  CURL* get() const { return curl_; }
  // Returns the handle with every option back at its default (creating it if the first attempt
  // failed); nullptr when libcurl cannot make one.
  CURL* Reset();

 private:
  CURL* curl_ = nullptr;
};

}  // namespace download
