#include "net/tls_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <string>

#include "platform/current_machine.h"

namespace net {
namespace {

std::string ReadExtraCaPem() {
  const char* file = std::getenv("PELORIN_CA_FILE");
  if (file == nullptr || *file == '\0') return {};
  platform::Machine& machine = platform::Current();
  std::string pem;
  if (machine.ReadFile(machine.ToWindowsPath(file), &pem) != platform::kErrorSuccess) return {};
  return pem;
}

CURLcode OnSslContext(CURL*, void* ssl_ctx, void*) {
  AddExtraCertificates(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)));
  return CURLE_OK;
}

}  // namespace

int AddExtraCertificates(X509_STORE* store) {
  if (store == nullptr) return 0;
  std::string pem = ReadExtraCaPem();
  if (pem.empty()) return 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // A certificate already in the store is not an error worth reporting.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the PEM text leaves a "no start line" error behind
  BIO_free(bio);
  return added;
}

X509_STORE* NewTrustStore() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  X509_STORE_set_default_paths(store);
  AddExtraCertificates(store);
  return store;
}

void ApplyTlsVerification(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
}

}  // namespace net
