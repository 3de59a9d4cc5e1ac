#pragma once

// Which certificates HTTPS trusts, for every HTTP client of the installer (the request helpers,
// the second transport, the downloader): the system's CA store plus every certificate in the PEM
// file that PELORIN_CA_FILE names (a host path; the local back-end's CA in tests and the demo).
// Certificates and host names are always verified. A file that is missing, unreadable or holds no
// certificate adds nothing. The variable and the file are read through the current machine.

#include "net/curl.h"
#include <openssl/x509.h>

#include <memory>
#include <vector>

namespace net {

// The extra certificates, read once. Immutable after creation, so one object may serve
// connections on any number of threads.
class TlsTrust {
 public:
  static std::shared_ptr<const TlsTrust> FromEnvironment();

  TlsTrust() = default;
  ~TlsTrust();
  TlsTrust(const TlsTrust&) = delete;
  TlsTrust& operator=(const TlsTrust&) = delete;

  size_t extra_count() const { return extra_.size(); }

  // Adds the extra certificates to `store` (one it already holds is fine); returns how many were
  // added.
  int AddTo(X509_STORE* store) const;

  // Turns verification on for `easy` and adds the extra certificates to every connection it sets
  // up (libcurl takes a single CA file, so they go into each connection's OpenSSL store, which
  // keeps the system CAs in force). The object must outlive the handle's transfers. Returns the
  // first libcurl error of the options.
  CURLcode Install(CURL* easy) const;

 private:
  static CURLcode OnSslContext(CURL* easy, void* ssl_ctx, void* self);
  std::vector<X509*> extra_;  // owned
};

// For handles that live no longer than one request: as TlsTrust::Install, with the file read
// again at each connection, so a process that changes the variable (a test starting a second
// back-end) gets the new CA at once.
void ApplyTlsVerification(CURL* easy);

// Adds the certificates of PELORIN_CA_FILE to `store`; returns how many were added.
int AddExtraCertificates(X509_STORE* store);

// A new store with the system's default paths and the extra CA. The caller owns it (or hands it to
// a library that takes ownership). nullptr only when OpenSSL cannot allocate.
X509_STORE* NewTrustStore();

}  // namespace net
