#pragma once

// Which certificate authorities the downloader's HTTPS connections trust: libcurl's defaults (the
// system bundle and directory) plus every certificate in the PEM file that PELORIN_CA_FILE names
// (a host path; the local back-end's CA in tests and the demo). libcurl takes a single CA file,
// so the extra certificates are added to each connection's OpenSSL store as it is set up, which
// keeps the system CAs in force. Certificates and host names are always verified.

#include <curl/curl.h>

#include <memory>
#include <vector>

typedef struct x509_st X509;

namespace download {

class TlsTrust {
 public:
  // Reads PELORIN_CA_FILE once, through the current machine. A missing or unreadable file, or
  // one without certificates, adds nothing.
  static std::shared_ptr<const TlsTrust> FromEnvironment();

  TlsTrust() = default;
  ~TlsTrust();
  TlsTrust(const TlsTrust&) = delete;
  TlsTrust& operator=(const TlsTrust&) = delete;

  size_t extra_count() const { return extra_.size(); }

  // Makes `easy` add the extra certificates to every connection it sets up. The object must
  // outlive the handle's transfers. Returns libcurl's answer to the option.
  CURLcode Install(CURL* easy) const;

 private:
  static CURLcode OnSslContext(CURL* easy, void* ssl_ctx, void* self);
  std::vector<X509*> extra_;  // owned
};

}  // namespace download
