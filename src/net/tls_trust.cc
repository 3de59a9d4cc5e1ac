#include "net/tls_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <optional>
#include <string>

#include "platform/current_machine.h"

namespace net {
namespace {

std::string ReadExtraCaPem() {
  platform::Machine& machine = platform::Current();
  std::optional<std::string> file = machine.EnvironmentVariable("PELORIN_CA_FILE");
  if (!file || file->empty()) return {};
  std::string pem;
  if (machine.ReadFile(machine.ToWindowsPath(*file), &pem) != platform::kErrorSuccess) return {};
  return pem;
}

CURLcode OnSslContextFromEnvironment(CURL*, void* ssl_ctx, void*) {
  AddExtraCertificates(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)));
  return CURLE_OK;
}

CURLcode VerifyPeerAndHost(CURL* easy) {
  CURLcode code = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // On Windows the system's CAs are in the Windows store, which OpenSSL does not read by itself;
  // elsewhere libcurl ignores the option and OpenSSL's default paths hold them.
  if (code == CURLE_OK) code = curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, CURLSSLOPT_NATIVE_CA);
  return code;
}

}  // namespace

std::shared_ptr<const TlsTrust> TlsTrust::FromEnvironment() {
  auto trust = std::make_shared<TlsTrust>();
  std::string pem = ReadExtraCaPem();
  if (pem.empty()) return trust;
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

int TlsTrust::AddTo(X509_STORE* store) const {
  if (store == nullptr) return 0;
  int added = 0;
  for (X509* cert : extra_) {
    // The store may be shared between connections; a certificate it already holds is fine.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
  }
  ERR_clear_error();
  return added;
}

CURLcode TlsTrust::Install(CURL* easy) const {
  CURLcode code = VerifyPeerAndHost(easy);
  if (code != CURLE_OK || extra_.empty()) return code;
  code = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &TlsTrust::OnSslContext);
  if (code != CURLE_OK) return code;
  return curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<TlsTrust*>(this));
}

CURLcode TlsTrust::OnSslContext(CURL*, void* ssl_ctx, void* self) {
  static_cast<const TlsTrust*>(self)->AddTo(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)));
  return CURLE_OK;
}

void ApplyTlsVerification(CURL* easy) {
  VerifyPeerAndHost(easy);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &OnSslContextFromEnvironment);
}

int AddExtraCertificates(X509_STORE* store) {
  if (store == nullptr) return 0;
  return TlsTrust::FromEnvironment()->AddTo(store);
}

X509_STORE* NewTrustStore() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  X509_STORE_set_default_paths(store);
  AddExtraCertificates(store);
  return store;
}

}  // namespace net
