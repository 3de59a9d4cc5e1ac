#pragma once

// Which certificates HTTPS trusts: the system's CA store plus the PEM file that PELORIN_CA_FILE
// names (a host path; the local back-end's CA in tests and the demo). Certificates and host names
// are always verified. The file is read again for every request, so a process that changes the
// variable (a test starting a second back-end) gets the new CA at once. A file that is missing or
// holds no certificate adds nothing.

#include <curl/curl.h>
#include <openssl/x509.h>

namespace net {

// Verification on, system CAs, and the extra CA added to each connection's store.
void ApplyTlsVerification(CURL* easy);

// Adds the certificates of PELORIN_CA_FILE to `store`; returns how many were added.
int AddExtraCertificates(X509_STORE* store);

// A new store with the system's default paths and the extra CA. The caller owns it (or hands it to
// a library that takes ownership). nullptr only when OpenSSL cannot allocate.
X509_STORE* NewTrustStore();

}  // namespace net
