// The second transport over cpp-httplib's client (the Linux build). The one file that includes
// cpp-httplib's client: it is large and slow to compile.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "net/tls_trust.h"
#include "net/win_http_transport.h"

namespace net {
namespace {

constexpr int kMaxRedirects = 10;  // WinHTTP's default limit

uint32_t WinHttpErrorOf(httplib::Error error) {
  switch (error) {
    case httplib::Error::Success:
      return 0;
    case httplib::Error::Connection:
    case httplib::Error::BindIPAddress:
      return kErrorWinHttpCannotConnect;
    case httplib::Error::ConnectionTimeout:
      return kErrorWinHttpTimeout;
    case httplib::Error::Read:
    case httplib::Error::Write:
      return kErrorWinHttpConnectionError;
    case httplib::Error::SSLConnection:
    case httplib::Error::SSLLoadingCerts:
    case httplib::Error::SSLServerVerification:
      return kErrorWinHttpSecureFailure;
    case httplib::Error::Canceled:
      return kErrorWinHttpOperationCancelled;
    case httplib::Error::ExceedRedirectCount:
      return kErrorWinHttpRedirectFailed;
    default:
      return kErrorWinHttpInternalError;
  }
}

std::chrono::milliseconds Limit(int ms) {
  // 0 means "no limit" for WinHTTP; cpp-httplib would give up at once.
  return std::chrono::milliseconds(ms > 0 ? ms : 24 * 3600 * 1000);
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::unique_ptr<httplib::ClientImpl> NewClient(const UrlParts& url,
                                               const WinHttpClient::Timeouts& timeouts) {
  std::unique_ptr<httplib::ClientImpl> client;
  if (url.https) {
    auto ssl = std::make_unique<httplib::SSLClient>(url.host, url.port);
    ssl->set_ca_cert_store(NewTrustStore());  // the client's SSL context takes ownership
    ssl->enable_server_certificate_verification(true);
    client = std::move(ssl);
  } else {
    client = std::make_unique<httplib::ClientImpl>(url.host, url.port);
  }
  client->set_connection_timeout(Limit(timeouts.connect));
  client->set_write_timeout(Limit(timeouts.send));
  client->set_read_timeout(Limit(timeouts.receive));
  client->set_keep_alive(false);
  client->set_follow_location(false);  // redirects are followed here, with WinHTTP's policy
  client->set_decompress(false);       // the body is handed over as it arrived
  client->set_url_encode(false);
  return client;
}

// "Name: value" lines; a line without a colon is refused (the caller records the error).
std::optional<UrlParts> ResolveLocation(const UrlParts& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return CrackUrl(location);
  if (location.empty() || location.front() != '/') return std::nullopt;
  UrlParts next = base;
  next.path_and_query = location;
  return next;
}

}  // namespace

WinHttpClient::Outcome WinHttpClient::Send(const std::optional<ProxyServer>& proxy,
                                           Exchange* exchange) {
  UrlParts target = exchange->url;
  std::string method = method_;
  std::string body = body_;
  httplib::Headers headers(exchange->headers.begin(), exchange->headers.end());
  for (int hop = 0;; ++hop) {
    std::unique_ptr<httplib::ClientImpl> client = NewClient(target, timeouts_);
    if (proxy) client->set_proxy(proxy->host, proxy->port);

    httplib::Request request;
    request.method = method;
    request.path = target.path_and_query;
    request.headers = headers;
    request.body = body;
    bool redirect = false;
    request.response_handler = [&](const httplib::Response& response) {
      if (IsRedirect(response.status) && response.has_header("Location") && hop < kMaxRedirects) {
        redirect = true;
        return true;
      }
      exchange->headers_received = true;
      exchange->status = response.status;
      exchange->raw_headers =
          "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
      for (const auto& [name, value] : response.headers) {
        exchange->raw_headers += name + ": " + value + "\r\n";
      }
      exchange->raw_headers += "\r\n";
      if (auto charset = MatchCharset(exchange->raw_headers)) charset_ = *charset;
      if (auto length = MatchContentLength(exchange->raw_headers)) content_length_ = *length;
      status_text_ = std::to_string(response.status);
      return true;
    };
    request.content_receiver = [&](const char* data, size_t size, uint64_t, uint64_t) {
      if (redirect) return true;
      if (size > max_body_ - std::min(max_body_, response_.size())) {
        exchange->too_large = true;
        return false;
      }
      // The progress before each block counts what had arrived before it.
      if (progress_ && content_length_ != 0) {
        progress_(static_cast<double>(exchange->received) * 100.0 /
                  static_cast<double>(content_length_));
      }
      response_.Append(data, size);
      exchange->received += size;
      return true;
    };

    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    bool ok = client->send(request, response, error);
    if (redirect && ok) {
      std::optional<UrlParts> next = ResolveLocation(target, response.get_header_value("Location"));
      // WinHTTP's default policy: never from HTTPS down to HTTP.
      if (next && !(target.https && !next->https)) {
        if (response.status == 303 ||
            ((response.status == 301 || response.status == 302) && method == "POST")) {
          method = "GET";
          body.clear();
          headers.erase("Content-Length");
          headers.erase("Content-Type");
        }
        target = *next;
        continue;
      }
      // Not followed: the redirect itself is the answer.
      exchange->headers_received = true;
      exchange->status = response.status;
      status_text_ = std::to_string(response.status);
      return Outcome::kReceived;
    }
    if (ok && !exchange->headers_received) {
      // A response without a body (204, HEAD) never reaches the handler.
      exchange->headers_received = true;
      exchange->status = response.status;
      status_text_ = std::to_string(response.status);
    }
    if (exchange->too_large) {
      // An answer beyond the cap is dropped whole: a truncated one must not be read as complete.
      response_.Clear();
      exchange->received = 0;
      error_code_ = kErrorWinHttpInvalidServerResponse;
      return Outcome::kReceived;
    }
    if (exchange->headers_received) {
      if (!ok) error_code_ = WinHttpErrorOf(error);  // the body broke off: kept, and recorded
      return Outcome::kReceived;
    }
    error_code_ = WinHttpErrorOf(error);
    return error == httplib::Error::Read ? Outcome::kReceiveFailed : Outcome::kSendFailed;
  }
}

}  // namespace net
