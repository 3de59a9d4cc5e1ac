#pragma once

// The current user's proxy configuration as the machine describes it, and the rules that turn it
// into a proxy for one request. machine.json carries it as
//   "proxy": {"auto_config_url": "http://host/proxy.pac", "server": "host:port",
//             "bypass": "<local>;*.example.com"}
// with every member optional. "server" takes the Internet Options forms: "host:port" for every
// scheme, or "http=host:port;https=host:port".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/machine.h"

namespace net {

struct ProxyConfig {
  std::string auto_config_url;
  std::string server;
  std::string bypass;
};

// WinHttpGetIEProxyConfigForCurrentUser: the "proxy" member of the facts. No member is a
// configuration without a proxy; a member that is not an object, or whose members are not texts,
// fails with kErrorInvalidData.
platform::WinError ReadProxyConfig(const platform::MachineFacts& facts, ProxyConfig* config);

struct ProxyServer {
  std::string host;
  uint16_t port = 80;
};

// The proxy the server list names for a scheme: the "https=" or "http=" entry of a per-scheme list,
// else the single "host:port" entry. nullopt when the list names none for the scheme or the entry
// is not host[:port].
std::optional<ProxyServer> ProxyForScheme(std::string_view server_list, bool https);

// Whether a request to host:port goes direct by the bypass list: entries separated by ';' (blanks
// around them ignored); "<local>" matches names without a dot; other entries are host patterns
// with '*' wildcards, optionally with a "scheme://" prefix and a ":port" suffix that must match
// too. Comparisons ignore case.
bool BypassesProxy(std::string_view bypass_list, std::string_view host, uint16_t port, bool https);

// The answer of an automatic configuration script, as far as we evaluate scripts: only a
// FindProxyForURL whose body is one `return "<list>";` of a constant text is understood (no
// JavaScript runs here). The list's first entry decides: "PROXY host:port" gives that proxy,
// "DIRECT" gives an answer without proxy.
struct ScriptAnswer {
  bool understood = false;
  std::optional<ProxyServer> proxy;  // empty with `understood`: go direct
};
ScriptAnswer EvaluateProxyScript(std::string_view script);

}  // namespace net
