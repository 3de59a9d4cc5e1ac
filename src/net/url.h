#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// A URL split the way WinHttpCrackUrl splits it: scheme, host, port (the scheme's default when the
// URL names none) and the path with its query ("/" when the URL has none).
struct UrlParts {
  bool https = false;
  std::string host;  // without brackets for an IPv6 literal
  uint16_t port = 0;
  std::string path_and_query;

  // "host" or "host:port" (bracketed for IPv6) as the Host header and proxies want it.
  std::string HostAndPort() const;
};

// Only "http" and "https" (any case) are understood. nullopt for anything else, an empty host, a
// port that is not a number in 1..65535, a host longer than 260 characters or a path longer than
// 1300 characters (the buffers of the request).
std::optional<UrlParts> CrackUrl(std::string_view url);

}  // namespace net
