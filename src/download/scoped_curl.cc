/*
 * Creates the easy handle on construction and frees it on destruction; Reset reuses the handle or
 * recreates it.
 */
#include "download/scoped_curl.h"

namespace download {

ScopedCurl::ScopedCurl() : curl_(curl_easy_init()) {}

ScopedCurl::~ScopedCurl() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

CURL* ScopedCurl::Reset() {
  if (curl_ == nullptr) {
    curl_ = curl_easy_init();
  } else {
    curl_easy_reset(curl_);
  }
  return curl_;
}

}  // namespace download
