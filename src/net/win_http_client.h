#pragma once

// The second, independent HTTP transport: the request model of the Windows WinHTTP API (one
// session per client, time-outs, up to three attempts with proxy discovery between them, a header
// block, the raw headers searched for charset and length, a growing receive buffer, progress
// calls, text decoded by charset with the machine's ANSI code page), built on cpp-httplib's client
// instead of libcurl, so that a fault in one transport does not take the other down with it.
//
// Certificates and host names are verified (system CAs plus PELORIN_CA_FILE).
//
// A client is created per request, used on one thread and destroyed after it; nothing is shared
// between clients.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_result.h"
#include "net/proxy_settings.h"
#include "net/win_http_response.h"

namespace net {

// Windows error codes the client records.
inline constexpr uint32_t kWinHttpErrorInvalidUrlEmpty = 3;  // an empty URL
inline constexpr uint32_t kErrorWinHttpTimeout = 12002;
inline constexpr uint32_t kErrorWinHttpInternalError = 12004;
inline constexpr uint32_t kErrorWinHttpOperationCancelled = 12017;
inline constexpr uint32_t kErrorWinHttpCannotConnect = 12029;
inline constexpr uint32_t kErrorWinHttpConnectionError = 12030;
inline constexpr uint32_t kErrorWinHttpInvalidServerResponse = 12152;  // also: answer too large
inline constexpr uint32_t kErrorWinHttpInvalidHeader = 12153;
inline constexpr uint32_t kErrorWinHttpRedirectFailed = 12156;
inline constexpr uint32_t kErrorWinHttpBadAutoProxyScript = 12166;
inline constexpr uint32_t kErrorWinHttpUnableToDownloadScript = 12167;
inline constexpr uint32_t kErrorWinHttpSecureFailure = 12175;

using ProgressCallback = std::function<void(double percent)>;

class WinHttpClient {
 public:
  enum class Mode { kText, kBinary };

  struct Timeouts {  // milliseconds; 0 = no limit
    int resolve = 0;
    int connect = 60000;
    int send = 30000;
    int receive = 30000;
  };

  WinHttpClient(std::string url, std::string method);
  ~WinHttpClient();
  WinHttpClient(const WinHttpClient&) = delete;
  WinHttpClient& operator=(const WinHttpClient&) = delete;

  // Extra request headers, "Name: value" with CR LF after each line.
  void set_header_block(std::string block) { header_block_ = std::move(block); }
  void set_body(std::string body) { body_ = std::move(body); }
  // Called on this thread with 0..100 while the body arrives, only when the response names a
  // non-zero Content-Length.
  void set_progress(ProgressCallback progress) { progress_ = std::move(progress); }
  void set_timeouts(const Timeouts& timeouts) { timeouts_ = timeouts; }
  // Largest body kept; a longer one is dropped (response() empty) and recorded as
  // kErrorWinHttpInvalidServerResponse without a further attempt. Default: RequestLimits::max_body.
  void set_max_body(size_t bytes) { max_body_ = bytes; }

  // Runs the request: up to three attempts. Never throws. The outputs below hold what the last
  // response gave; error_code() is the Windows error of the last attempt, so a request that
  // succeeded on a later attempt reports success.
  void Request(Mode mode);

  const std::string& status_text() const { return status_text_; }  // "" when no response
  uint64_t content_length() const { return content_length_; }
  const std::string& charset() const { return charset_; }
  const ResponseBuffer& response() const { return response_; }
  const std::u16string& response_text() const { return response_text_; }  // text mode only
  uint32_t error_code() const { return error_code_; }
  int attempts() const { return attempts_; }

 private:
  struct Exchange;
  enum class Outcome { kSendFailed, kReceiveFailed, kReceived };

  Outcome Send(const std::optional<ProxyServer>& proxy, Exchange* exchange);
  void ReadBody(Exchange* exchange);
  bool LookUpScriptProxy(const std::string& script_url, std::optional<ProxyServer>* proxy);

  std::string url_;
  std::string method_;
  std::string header_block_;
  std::string body_;
  ProgressCallback progress_;
  Timeouts timeouts_;
  size_t max_body_;
  std::string charset_ = "utf-8";
  std::string user_agent_ = "pelorin_install";

  std::string status_text_;
  uint64_t content_length_ = 0;
  ResponseBuffer response_;
  std::u16string response_text_;
  uint32_t error_code_ = 0;
  int attempts_ = 0;
};

// GET in binary mode (at most RequestLimits::max_file_body bytes held, or `max_bytes` when that is
// smaller: a longer answer fails as it arrives); the whole answer is written
// to `path` (Windows-form) with one write when it holds at least one byte, whatever the status.
// A file that cannot be created or written makes `error_code` that Windows error. `http_code` is
// the status, 404 when no response came. Both helpers time out by RequestLimits: connect_ms to
// connect, stall_ms for each send and receive.
HttpResult WinHttpGetFile(const std::string& url, const std::string& path,
                          const ProgressCallback& progress,
                          uint64_t max_bytes = std::numeric_limits<uint64_t>::max());

// POST in text mode with the header block "Content-Length", "Content-Type" (the given type, may
// be empty) and the business header; `body` is the answer decoded by its charset, as UTF-8, at
// most RequestLimits::max_body bytes of it before decoding.
HttpResult WinHttpPost(const std::string& url, std::string_view body,
                       const std::string& content_type);

}  // namespace net
