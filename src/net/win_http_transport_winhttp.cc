// The second transport over WinHTTP itself (the Windows build): the session, connection and
// request handles of one attempt, WinHTTP's own redirect policy and time-outs.
//
// Trust: WinHTTP verifies server certificates against the Windows store. The extra CA of
// PELORIN_CA_FILE (tls_trust.h) is not in that store, so when one is configured the request
// accepts an unknown root, and the certificate the server presented is checked here with OpenSSL
// against the same trust the libcurl transport uses (system CAs plus the extra ones, host name
// included) once the handshake is done and before the request goes out; an untrusted server ends
// the request as a secure failure and its answer is never read.
// windows.h first: the two after it build on it.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include "net/tls_trust.h"
#include "net/win_http_transport.h"
#include "platform/text.h"

namespace net {
namespace {

struct HandleCloser {
  void operator()(void* handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::wstring Wide(std::string_view utf8) {
  std::u16string text = platform::Utf8ToUtf16(utf8);
  return std::wstring(text.begin(), text.end());
}

std::string Narrow(const wchar_t* text, size_t length) {
  return platform::Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
}

bool IsIpLiteral(const std::string& host) {
  return host.find(':') != std::string::npos ||
         host.find_first_not_of("0123456789.") == std::string::npos;
}

// The host the request is talking to now: after a redirect, not the one it was opened for.
std::string CurrentHost(HINTERNET request) {
  DWORD bytes = 0;
  WinHttpQueryOption(request, WINHTTP_OPTION_URL, nullptr, &bytes);
  if (bytes == 0) return {};
  std::wstring url(bytes / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_URL, url.data(), &bytes)) return {};
  std::optional<UrlParts> parts = CrackUrl(Narrow(url.c_str(), wcsnlen(url.c_str(), url.size())));
  return parts ? parts->host : std::string();
}

// What WinHTTP would have decided by itself: the chain to a root of the Windows store, for a
// server of this name.
bool WindowsTrusts(const CERT_CONTEXT* context, const std::string& host) {
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof chain_para;
  const CERT_CHAIN_CONTEXT* chain = nullptr;
  if (!CertGetCertificateChain(nullptr, context, nullptr, context->hCertStore, &chain_para, 0,
                               nullptr, &chain)) {
    return false;
  }
  std::wstring server_name = Wide(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = server_name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  const bool trusted =
      CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) &&
      status.dwError == 0;
  CertFreeCertificateChain(chain);
  return trusted;
}

// The server certificate checked as WinHTTP would, or else (with whatever intermediates came with
// it) against the trust store of tls_trust.h, which holds the extra CAs; the host name in both.
// False when anything is missing or does not verify.
bool ServerIsTrusted(HINTERNET request) {
  const std::string host = CurrentHost(request);
  if (host.empty()) return false;
  const CERT_CONTEXT* context = nullptr;
  DWORD size = sizeof context;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &context, &size) ||
      context == nullptr) {
    return false;
  }
  std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> owned(
      context, &CertFreeCertificateContext);
  if (WindowsTrusts(context, host)) return true;
  auto decode = [](const CERT_CONTEXT* c) {
    const unsigned char* bytes = c->pbCertEncoded;
    return d2i_X509(nullptr, &bytes, static_cast<long>(c->cbCertEncoded));
  };
  std::unique_ptr<X509, decltype(&X509_free)> leaf(decode(context), &X509_free);
  if (!leaf) return false;
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(
      sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
  if (context->hCertStore != nullptr) {
    const CERT_CONTEXT* other = nullptr;
    while ((other = CertEnumCertificatesInStore(context->hCertStore, other)) != nullptr) {
      if (X509* cert = decode(other)) sk_X509_push(chain.get(), cert);
    }
  }
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(NewTrustStore(),
                                                                &X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> verify(X509_STORE_CTX_new(),
                                                                         &X509_STORE_CTX_free);
  if (!store || !verify ||
      X509_STORE_CTX_init(verify.get(), store.get(), leaf.get(), chain.get()) != 1) {
    return false;
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(verify.get());
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  const bool named = IsIpLiteral(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                       : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
  return named && X509_verify_cert(verify.get()) == 1;
}

// Written by the status callback, on the thread of the send (the request is synchronous).
struct TrustCheck {
  bool untrusted = false;
};

void CALLBACK OnStatus(HINTERNET request, DWORD_PTR context, DWORD status, void*, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
  auto* check = reinterpret_cast<TrustCheck*>(context);
  if (!ServerIsTrusted(request)) {
    check->untrusted = true;
    // Closing the request here cancels it before a byte of it is sent.
    WinHttpCloseHandle(request);
  }
}

Handle OpenSession(const std::string& user_agent, const std::optional<ProxyServer>& proxy,
                   const WinHttpClient::Timeouts& timeouts) {
  std::wstring proxy_name;
  if (proxy) proxy_name = Wide(UrlParts{false, proxy->host, proxy->port, ""}.HostAndPort());
  Handle session(WinHttpOpen(Wide(user_agent).c_str(),
                             proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                             proxy ? proxy_name.c_str() : WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (session) {
    WinHttpSetTimeouts(session.get(), timeouts.resolve, timeouts.connect, timeouts.send,
                       timeouts.receive);
  }
  return session;
}

std::string QueryRawHeaders(HINTERNET request) {
  DWORD bytes = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      nullptr, &bytes, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return {};
  std::wstring text(bytes / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           text.data(), &bytes, WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  return Narrow(text.data(), bytes / sizeof(wchar_t));
}

}  // namespace

WinHttpClient::Outcome WinHttpClient::Send(const std::optional<ProxyServer>& proxy,
                                           Exchange* exchange) {
  const UrlParts& target = exchange->url;
  Handle session = OpenSession(user_agent_, proxy, timeouts_);
  Handle connection;
  if (session) connection.reset(WinHttpConnect(session.get(), Wide(target.host).c_str(), target.port, 0));
  if (!connection) {
    error_code_ = GetLastError();
    return Outcome::kSendFailed;
  }
  // The request handle is released by the callback when the server is not trusted, so it is not
  // owned here until the send returned.
  HINTERNET request = WinHttpOpenRequest(
      connection.get(), Wide(method_).c_str(), Wide(target.path_and_query).c_str(), nullptr,
      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, target.https ? WINHTTP_FLAG_SECURE : 0);
  if (request == nullptr) {
    error_code_ = GetLastError();
    return Outcome::kSendFailed;
  }
  std::wstring header_lines;
  for (const auto& [name, value] : exchange->headers) {
    if (platform::EqualsIgnoreCase(name, "User-Agent")) continue;  // the session names it
    header_lines += Wide(name + ": " + value + "\r\n");
  }
  TrustCheck check;
  if (target.https && TlsTrust::FromEnvironment()->extra_count() > 0) {
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    WinHttpSetStatusCallback(request, &OnStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);
  }
  const BOOL sent = WinHttpSendRequest(
      request, header_lines.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_lines.c_str(),
      header_lines.empty() ? 0 : static_cast<DWORD>(-1L), body_.empty() ? nullptr : body_.data(),
      static_cast<DWORD>(body_.size()), static_cast<DWORD>(body_.size()),
      reinterpret_cast<DWORD_PTR>(&check));
  const DWORD send_error = GetLastError();
  if (check.untrusted) {
    error_code_ = kErrorWinHttpSecureFailure;
    return Outcome::kSendFailed;
  }
  Handle owned_request(request);
  WinHttpSetStatusCallback(request, nullptr, 0, 0);
  if (!sent) {
    error_code_ = send_error;
    return Outcome::kSendFailed;
  }
  if (!WinHttpReceiveResponse(request, nullptr)) {
    error_code_ = GetLastError();
    return Outcome::kReceiveFailed;
  }
  DWORD status = 0;
  DWORD size = sizeof status;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  exchange->headers_received = true;
  exchange->status = static_cast<int>(status);
  exchange->raw_headers = QueryRawHeaders(request);
  if (auto charset = MatchCharset(exchange->raw_headers)) charset_ = *charset;
  if (auto length = MatchContentLength(exchange->raw_headers)) content_length_ = *length;
  status_text_ = std::to_string(status);

  std::string block;
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) {
      error_code_ = GetLastError();  // the body broke off: what came is kept, and recorded
      break;
    }
    if (available == 0) break;
    if (available > max_body_ - std::min(max_body_, response_.size())) {
      // An answer beyond the cap is dropped whole: a truncated one must not be read as complete.
      response_.Clear();
      exchange->received = 0;
      exchange->too_large = true;
      error_code_ = kErrorWinHttpInvalidServerResponse;
      break;
    }
    block.resize(available);
    DWORD read = 0;
    if (!WinHttpReadData(request, block.data(), available, &read)) {
      error_code_ = GetLastError();
      break;
    }
    if (read == 0) break;
    // The progress before each block counts what had arrived before it.
    if (progress_ && content_length_ != 0) {
      progress_(static_cast<double>(exchange->received) * 100.0 /
                static_cast<double>(content_length_));
    }
    response_.Append(block.data(), read);
    exchange->received += read;
  }
  return Outcome::kReceived;
}

}  // namespace net
