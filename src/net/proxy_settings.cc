/*
 * Turns the machine's proxy facts into a proxy for one request: ReadProxyConfig lifts three texts
 * from the facts, ProxyForScheme and BypassesProxy read the server and bypass lists, and
 * EvaluateProxyScript reads the one script form it knows. Split, ParseHostPort (via CrackUrl) and
 * WildcardMatch serve them.
 */
#include "net/proxy_settings.h"

#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "net/url.h"
#include "platform/text.h"

namespace net {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Blank pieces are dropped: "a; ;b;" gives {"a", "b"}, and an empty list gives none.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = s.find(sep);
    std::string_view part = Trim(s.substr(0, at));
    if (!part.empty()) parts.push_back(part);
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return parts;
}

std::optional<ProxyServer> ParseHostPort(std::string_view text) {
  text = Trim(text);
  // "http://host:port" is accepted too; the scheme of a proxy is always plain HTTP here.
  if (text.find("://") == std::string_view::npos) {
    auto parts = CrackUrl("http://" + std::string(text));
    if (!parts) return std::nullopt;
    return ProxyServer{parts->host, parts->port};
  }
  auto parts = CrackUrl(text);
  if (!parts || parts->https) return std::nullopt;
  return ProxyServer{parts->host, parts->port};
}

// '*' matches any run of characters; everything else matches itself without regard to case.
bool WildcardMatch(std::string_view pattern, std::string_view text) {
  // Backtracking match: `star` remembers the last '*' and `mark` where its run began; on a
  // mismatch the star swallows one more character and matching resumes, so "*.corp" fits
  // "a.b.corp".
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() &&
               platform::EqualsIgnoreCase(pattern.substr(p, 1), text.substr(t, 1))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

platform::WinError ReadProxyConfig(const platform::MachineFacts& facts, ProxyConfig* config) {
  *config = ProxyConfig();
  if (!facts.raw->is_object() || !facts.raw->contains("proxy")) return platform::kErrorSuccess;
  const nlohmann::json& proxy = (*facts.raw)["proxy"];
  if (!proxy.is_object()) return platform::kErrorInvalidData;
  auto read = [&](const char* key, std::string* out) {
    auto it = proxy.find(key);
    // Absent or null keeps the empty text, so a missing member means no such setting; any other
    // non-string fails the read.
    if (it == proxy.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  if (!read("auto_config_url", &config->auto_config_url) || !read("server", &config->server) ||
      !read("bypass", &config->bypass)) {
    *config = ProxyConfig();
    return platform::kErrorInvalidData;
  }
  return platform::kErrorSuccess;
}

std::optional<ProxyServer> ProxyForScheme(std::string_view server_list, bool https) {
  std::vector<std::string_view> entries = Split(server_list, ';');
  // Once any entry has '=', the list is per-scheme and bare entries in it are ignored.
  bool per_scheme = false;
  for (std::string_view entry : entries) {
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    per_scheme = true;
    if (platform::EqualsIgnoreCase(Trim(entry.substr(0, eq)), https ? "https" : "http")) {
      // The first entry for the scheme decides even if it does not parse: "http=a:1;https=b:2"
      // gives b:2 for https.
      return ParseHostPort(entry.substr(eq + 1));
    }
  }
  // A plain list must hold exactly one entry; "a:1;b:2" names none.
  if (per_scheme || entries.size() != 1) return std::nullopt;
  return ParseHostPort(entries.front());
}

bool BypassesProxy(std::string_view bypass_list, std::string_view host, uint16_t port, bool https) {
  for (std::string_view entry : Split(bypass_list, ';')) {
    if (platform::EqualsIgnoreCase(entry, "<local>")) {
      // Single-label names only; dotted names and IPv6 literals go on to later entries.
      if (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos) {
        return true;
      }
      continue;
    }
    if (size_t sep = entry.find("://"); sep != std::string_view::npos) {
      if (!platform::EqualsIgnoreCase(entry.substr(0, sep), https ? "https" : "http")) continue;
      entry.remove_prefix(sep + 3);
    }
    std::string_view pattern = entry;
    // A port is split off only when the entry has one colon, keeping IPv6 patterns whole:
    // "*.corp:8080" matches "a.corp" only on port 8080, and a non-numeric suffix drops the entry.
    if (size_t colon = entry.rfind(':');
        colon != std::string_view::npos && entry.find(':') == colon) {
      unsigned want = 0;
      std::string_view digits = entry.substr(colon + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), want);
      if (ec != std::errc() || end != digits.data() + digits.size()) continue;
      if (want != port) continue;
      pattern = entry.substr(0, colon);
    }
    if (WildcardMatch(pattern, host)) return true;
  }
  return false;
}

ScriptAnswer EvaluateProxyScript(std::string_view script) {
  ScriptAnswer answer;
  size_t fn = script.find("FindProxyForURL");
  if (fn == std::string_view::npos) return answer;
  size_t open = script.find('{', fn);
  size_t close = script.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return answer;
  }
  std::string_view body = Trim(script.substr(open + 1, close - open - 1));
  if (body.substr(0, 6) != "return") return answer;
  body = Trim(body.substr(6));
  if (!body.empty() && body.back() == ';') body = Trim(body.substr(0, body.size() - 1));
  if (body.size() < 2 || (body.front() != '"' && body.front() != '\'') ||
      body.back() != body.front()) {
    return answer;
  }
  // From `return "PROXY p:3128; DIRECT";` this is `PROXY p:3128; DIRECT`; only its first entry
  // counts.
  std::string_view list = body.substr(1, body.size() - 2);
  if (list.find(body.front()) != std::string_view::npos) return answer;  // not one literal
  std::vector<std::string_view> entries = Split(list, ';');
  if (entries.empty()) return answer;
  std::string_view first = entries.front();
  if (platform::EqualsIgnoreCase(first, "DIRECT")) {
    answer.understood = true;
    return answer;
  }
  // Any other first entry, or a PROXY address that does not parse, stays not understood.
  if (first.size() > 6 && platform::EqualsIgnoreCase(first.substr(0, 6), "PROXY ")) {
    answer.proxy = ParseHostPort(first.substr(6));
    answer.understood = answer.proxy.has_value();
  }
  return answer;
}

}  // namespace net
