#pragma once

#include "net/curl.h"

#include <string_view>

namespace download {

// Limits every transfer of the downloader shares, whatever its options say.

// Redirects followed by one request; a loop ends as CURLE_TOO_MANY_REDIRECTS.
inline constexpr long kMaxRedirects = 10;
// A transfer that receives under kStallBytesPerSecond for kStallSeconds has failed: a server that
// accepts and then says nothing must not hold an install forever.
inline constexpr long kStallBytesPerSecond = 1;
inline constexpr long kStallSeconds = 30;

// Sets the redirect limit, and keeps a transfer that starts on HTTPS on HTTPS: a redirect to
// plain HTTP (or any other scheme) fails with CURLE_UNSUPPORTED_PROTOCOL. Other URLs keep
// libcurl's redirect schemes. Returns the first libcurl error, CURLE_OK when all were taken.
CURLcode ApplyRedirectPolicy(CURL* curl, std::string_view url);

}  // namespace download
