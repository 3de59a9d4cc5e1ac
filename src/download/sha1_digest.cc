/*
 * Computes SHA-1 through an OpenSSL EVP context; a context that fails to initialize is freed and
 * nulled, so Update then ignores input and FinalHex returns an empty string.
 */
#include "download/sha1_digest.h"

#include <openssl/evp.h>

namespace download {

Sha1Digest::Sha1Digest() : context_(EVP_MD_CTX_new()) {
  if (context_ != nullptr && EVP_DigestInit_ex(context_, EVP_sha1(), nullptr) != 1) {
    EVP_MD_CTX_free(context_);
    context_ = nullptr;
  }
}

Sha1Digest::~Sha1Digest() { EVP_MD_CTX_free(context_); }

void Sha1Digest::Update(const void* data, size_t size) {
  if (context_ != nullptr) EVP_DigestUpdate(context_, data, size);
}

std::string Sha1Digest::FinalHex() {
  if (context_ == nullptr) return {};
  // EVP_MAX_MD_SIZE bounds every EVP digest; SHA-1 fills 20 bytes of it.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, digest, &length) != 1) return {};
  return ToHex(digest, length);
}

}  // namespace download
