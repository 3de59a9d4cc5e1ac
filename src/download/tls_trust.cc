#include "download/tls_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>

#include "platform/current_machine.h"

namespace download {

std::shared_ptr<const TlsTrust> TlsTrust::FromEnvironment() {
  auto trust = std::make_shared<TlsTrust>();
  const char* file = std::getenv("PELORIN_CA_FILE");
  if (file == nullptr || *file == '\0') return trust;
  platform::Machine& machine = platform::Current();
  std::string pem;
  if (machine.ReadFile(machine.ToWindowsPath(file), &pem) != platform::kErrorSuccess) return trust;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return trust;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    trust->extra_.push_back(cert);
  }
  BIO_free(bio);
  // The end of the PEM text leaves "no start line" on this thread's error queue; left there it
  // would be reported as the cause of the next TLS failure.
  ERR_clear_error();
  return trust;
}

TlsTrust::~TlsTrust() {
  for (X509* cert : extra_) X509_free(cert);
}

CURLcode TlsTrust::Install(CURL* easy) const {
  if (extra_.empty()) return CURLE_OK;
  CURLcode code = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &TlsTrust::OnSslContext);
  if (code != CURLE_OK) return code;
  return curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<TlsTrust*>(this));
}

CURLcode TlsTrust::OnSslContext(CURL*, void* ssl_ctx, void* self) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr) return CURLE_OK;
  for (X509* cert : static_cast<const TlsTrust*>(self)->extra_) {
    // The store may be shared between connections; a certificate it already holds is fine.
    X509_STORE_add_cert(store, cert);
  }
  ERR_clear_error();
  return CURLE_OK;
}

}  // namespace download
