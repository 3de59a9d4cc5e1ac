#pragma once

#include <memory>

#include "download/digest.h"

struct evp_md_ctx_st;

namespace download {

// SHA-1 over OpenSSL's EVP interface.
class Sha1Digest : public Digest {
 public:
  Sha1Digest();
  ~Sha1Digest() override;
  Sha1Digest(const Sha1Digest&) = delete;
  Sha1Digest& operator=(const Sha1Digest&) = delete;

  // False when OpenSSL could not make the context; the digest is then unusable.
  bool ok() const { return context_ != nullptr; }
  void Update(const void* data, size_t size) override;
  std::string FinalHex() override;

 private:
  evp_md_ctx_st* context_ = nullptr;  // owned
};

}  // namespace download
