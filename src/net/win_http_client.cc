/*
 * Runs WinHttpClient requests with up to three attempts and proxy fallback, and wraps them as the
 * GetFile and Post helpers. Each attempt rebuilds its headers and sends direct or through a proxy
 * chosen earlier; a failed send reads the proxy facts and either evaluates the automatic script
 * and resends at once, or keeps the fixed proxy and bypass list for the next attempt. The helpers
 * set timeouts and caps from RequestLimits and turn status and error into an HttpResult.
 */
#include "net/win_http_client.h"

#include <algorithm>

#include "net/request_limits.h"
#include "net/win_http_transport.h"
#include "platform/current_machine.h"
#include "platform/text.h"

namespace net {
namespace {

constexpr int kMaxAttempts = 3;

}  // namespace

// Splits on CRLF and skips blank lines; a line with no colon or an empty name makes the answer
// false while the other lines still apply. Only leading blanks of a value are stripped.
bool ParseHeaderBlock(std::string_view block, RequestHeaders* headers) {
  bool ok = true;
  while (!block.empty()) {
    size_t end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      ok = false;
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    std::string name(line.substr(0, colon));
    // One value per name: a retry must not repeat a header that is already set.
    SetHeader(headers, std::move(name), std::string(value));
  }
  return ok;
}

// Case-insensitive replace: the old entry is erased and the new one appended, so a replaced header
// moves to the end.
void SetHeader(RequestHeaders* headers, std::string name, std::string value) {
  std::erase_if(*headers,
                [&](const auto& header) { return platform::EqualsIgnoreCase(header.first, name); });
  headers->emplace_back(std::move(name), std::move(value));
}

WinHttpClient::WinHttpClient(std::string url, std::string method)
    : url_(std::move(url)), method_(std::move(method)), max_body_(GetRequestLimits().max_body) {}

WinHttpClient::~WinHttpClient() = default;

bool WinHttpClient::LookUpScriptProxy(const std::string& script_url,
                                      std::optional<ProxyServer>* proxy) {
  std::optional<UrlParts> url = CrackUrl(script_url);
  if (!url) {
    error_code_ = kErrorWinHttpUnableToDownloadScript;
    return false;
  }
  // The script comes over this same transport, without a proxy, and is an answer from outside
  // like any other: capped as the bodies are.
  WinHttpClient fetch(script_url, "GET");
  fetch.set_timeouts(timeouts_);
  fetch.set_max_body(max_body_);
  Exchange exchange;
  exchange.url = *url;
  SetHeader(&exchange.headers, "User-Agent", user_agent_);
  if (fetch.Send(std::nullopt, &exchange) != Outcome::kReceived || exchange.status >= 400 ||
      exchange.too_large) {
    error_code_ = kErrorWinHttpUnableToDownloadScript;
    return false;
  }
  ScriptAnswer answer = EvaluateProxyScript(fetch.response().view());
  // An understood answer may carry no proxy: *proxy is then empty and the request goes direct.
  if (!answer.understood) {
    error_code_ = kErrorWinHttpBadAutoProxyScript;
    return false;
  }
  *proxy = answer.proxy;
  return true;
}

void WinHttpClient::Request(Mode mode) {
  if (url_.empty()) {
    error_code_ = kWinHttpErrorInvalidUrlEmpty;
    return;
  }
  std::optional<UrlParts> url = CrackUrl(url_);
  if (!url) return;

  // The proxy set on the request by an earlier attempt, and the bypass list that came with it.
  std::optional<ProxyServer> fixed_proxy;
  std::string bypass;
  // fixed_proxy and bypass persist across attempts, while the exchange and its headers are rebuilt
  // from scratch each time.
  for (attempts_ = 1; attempts_ <= kMaxAttempts; ++attempts_) {
    // Only the last attempt speaks: one that succeeds after a failed one is a success.
    error_code_ = 0;
    Exchange exchange;
    exchange.url = *url;
    SetHeader(&exchange.headers, "User-Agent", user_agent_);
    // A malformed line sets the error, yet the request is still sent with the lines that parsed.
    if (!header_block_.empty() && !ParseHeaderBlock(header_block_, &exchange.headers)) {
      error_code_ = kErrorWinHttpInvalidHeader;
    }
    std::optional<ProxyServer> proxy = fixed_proxy;
    if (proxy && BypassesProxy(bypass, url->host, url->port, url->https)) proxy.reset();

    Outcome outcome = Send(proxy, &exchange);
    if (outcome == Outcome::kSendFailed) {
      ProxyConfig config;
      if (platform::WinError error = ReadProxyConfig(platform::Current().Facts(), &config);
          error != platform::kErrorSuccess) {
        error_code_ = error;
        continue;
      }
      // With a script URL the resend happens in this same attempt; otherwise a named server is
      // kept for the next one. E.g. server "http=p:8080" and an http URL: attempt two goes through
      // p:8080 unless the bypass list matches.
      if (!config.auto_config_url.empty()) {
        std::optional<ProxyServer> script_proxy;
        if (!LookUpScriptProxy(config.auto_config_url, &script_proxy)) continue;
        outcome = Send(script_proxy, &exchange);
        if (outcome != Outcome::kReceived) continue;
      } else {
        if (!config.server.empty()) {
          fixed_proxy = ProxyForScheme(config.server, url->https);
          bypass = config.bypass;
        }
        continue;
      }
    }
    // A failed receive retries with the proxy unchanged.
    if (outcome == Outcome::kReceiveFailed) continue;

    // Received: the body is in the buffer. Progress once more with the total.
    if (progress_ && content_length_ != 0) {
      progress_(static_cast<double>(exchange.received) * 100.0 /
                static_cast<double>(content_length_));
    }
    if (mode == Mode::kText) {
      response_text_ = DecodeResponseText(response_.view(), charset_,
                                          platform::Current().Facts().ansi_code_page);
    }
    break;
  }
  // A loop that ends without success leaves attempts_ at 4; it is clamped so callers read 3.
  if (attempts_ > kMaxAttempts) attempts_ = kMaxAttempts;
}

namespace {

int32_t StatusOf(const WinHttpClient& client) {
  // No response: callers see 404.
  if (client.status_text().empty()) return 404;
  // Parses the status text as a decimal number.
  return static_cast<int32_t>(std::stol(client.status_text()));
}

// connect_ms bounds the connect; stall_ms bounds each send and each receive.
WinHttpClient::Timeouts LimitedTimeouts() {
  const RequestLimits limits = GetRequestLimits();
  WinHttpClient::Timeouts timeouts;
  timeouts.connect = limits.connect_ms;
  timeouts.send = limits.stall_ms;
  timeouts.receive = limits.stall_ms;
  return timeouts;
}

}  // namespace

HttpResult WinHttpGetFile(const std::string& url, const std::string& path,
                          const ProgressCallback& progress, uint64_t max_bytes) {
  WinHttpClient client(url, "GET");
  client.set_progress(progress);
  client.set_timeouts(LimitedTimeouts());
  // The smaller of max_file_body and max_bytes caps the whole answer, which is held in memory
  // until written.
  client.set_max_body(
      static_cast<size_t>(std::min<uint64_t>(GetRequestLimits().max_file_body, max_bytes)));
  client.Request(WinHttpClient::Mode::kBinary);
  HttpResult result;
  result.http_code = StatusOf(client);
  result.error_code = static_cast<int32_t>(client.error_code());
  // The file is created only when bytes arrived, so an empty answer leaves any existing file
  // untouched; a failed open or write replaces the transfer's error.
  if (client.response().size() > 0) {
    // A file that did not receive the answer is a failure, whatever the transfer said.
    platform::WinError error = platform::kErrorSuccess;
    std::unique_ptr<platform::File> file =
        platform::Current().OpenFile(path, platform::OpenMode::kCreateAlways, &error);
    if (file) error = file->WriteAt(0, client.response().data(), client.response().size());
    if (error != platform::kErrorSuccess) result.error_code = static_cast<int32_t>(error);
  }
  return result;
}

HttpResult WinHttpPost(const std::string& url, std::string_view body,
                       const std::string& content_type) {
  WinHttpClient client(url, "POST");
  client.set_timeouts(LimitedTimeouts());
  client.set_body(std::string(body));
  // The same business header and id as kBusinessHeader and kBusinessId; Content-Length is the
  // body's byte count.
  client.set_header_block("Content-Length: " + std::to_string(body.size()) + "\r\n" +
                          "Content-Type: " + content_type + "\r\n" +
                          "Ruz-Access-Businessid: " + "pc_qrv" + "\r\n");
  client.Request(WinHttpClient::Mode::kText);
  HttpResult result;
  // Text mode decoded the answer to UTF-16; it goes back out as UTF-8.
  result.body = platform::Utf16ToUtf8(client.response_text());
  result.http_code = StatusOf(client);
  result.error_code = static_cast<int32_t>(client.error_code());
  return result;
}

}  // namespace net
