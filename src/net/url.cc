/*
 * Splits an http or https URL into scheme, host, port and path-with-query within fixed size
 * bounds, and rebuilds the host part for headers.
 */
#include "net/url.h"

#include <charconv>

#include "platform/text.h"

namespace net {
namespace {

constexpr size_t kMaxHost = 260;
constexpr size_t kMaxPath = 1300;

}  // namespace

// Brackets any host holding a colon and drops the scheme's default port: host "::1", https, port
// 8443 gives "[::1]:8443"; port 443 gives "[::1]".
std::string UrlParts::HostAndPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  uint16_t default_port = https ? 443 : 80;
  if (port == default_port) return h;
  return h + ":" + std::to_string(port);
}

std::optional<UrlParts> CrackUrl(std::string_view url) {
  UrlParts parts;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  // Only the scheme is lowercased; the host keeps its case.
  std::string scheme = platform::ToLowerAscii(url.substr(0, sep));
  if (scheme == "https") {
    parts.https = true;
  } else if (scheme != "http") {
    return std::nullopt;
  }
  std::string_view rest = url.substr(sep + 3);
  size_t path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  std::string_view path =
      path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  // Credentials are not ours to send; WinHttpCrackUrl would split them off, and so do we.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    // The last '@' ends the credentials, so "u:p@h" leaves "h".
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host.size() > kMaxHost) return std::nullopt;
  parts.host = std::string(host);
  parts.port = parts.https ? 443 : 80;
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
      return std::nullopt;
    }
    parts.port = static_cast<uint16_t>(value);
  }
  // A fragment never travels.
  if (size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  parts.path_and_query = path.empty() ? "/" : std::string(path);
  if (parts.path_and_query.front() == '?') parts.path_and_query.insert(0, "/");
  // The length is checked after the fragment is cut and the '/' added.
  if (parts.path_and_query.size() > kMaxPath) return std::nullopt;
  return parts;
}

}  // namespace net
