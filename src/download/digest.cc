#include "download/digest.h"

#include <openssl/evp.h>
#include <zlib.h>

#include "download/options.h"
#include "download/sha1_digest.h"

namespace download {
namespace {

class EvpDigest : public Digest {
 public:
  explicit EvpDigest(const EVP_MD* type) : context_(EVP_MD_CTX_new()) {
    if (context_ != nullptr && EVP_DigestInit_ex(context_, type, nullptr) != 1) {
      EVP_MD_CTX_free(context_);
      context_ = nullptr;
    }
  }
  ~EvpDigest() override { EVP_MD_CTX_free(context_); }
  bool ok() const { return context_ != nullptr; }
  void Update(const void* data, size_t size) override { EVP_DigestUpdate(context_, data, size); }
  std::string FinalHex() override {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, digest, &length) != 1) return {};
    return ToHex(digest, length);
  }

 private:
  EVP_MD_CTX* context_;
};

class Crc32Digest : public Digest {
 public:
  void Update(const void* data, size_t size) override {
    const auto* bytes = static_cast<const Bytef*>(data);
    // zlib takes 32-bit lengths.
    while (size > 0) {
      auto chunk = static_cast<uInt>(size > (1u << 30) ? (1u << 30) : size);
      crc_ = crc32(crc_, bytes, chunk);
      bytes += chunk;
      size -= chunk;
    }
  }
  std::string FinalHex() override {
    unsigned char big_endian[4] = {
        static_cast<unsigned char>(crc_ >> 24), static_cast<unsigned char>(crc_ >> 16),
        static_cast<unsigned char>(crc_ >> 8), static_cast<unsigned char>(crc_)};
    return ToHex(big_endian, 4);
  }

 private:
  uLong crc_ = crc32(0L, Z_NULL, 0);
};

std::unique_ptr<Digest> MakeEvp(const EVP_MD* type) {
  auto digest = std::make_unique<EvpDigest>(type);
  if (!digest->ok()) return nullptr;
  return digest;
}

}  // namespace

std::string ToHex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return text;
}

std::unique_ptr<Digest> Digest::Create(int32_t hash_type) {
  switch (hash_type) {
    case kHashTypeMd5:
      return MakeEvp(EVP_md5());
    case kHashTypeCrc32:
      return std::make_unique<Crc32Digest>();
    case kHashTypeSha1: {
      auto digest = std::make_unique<Sha1Digest>();
      if (!digest->ok()) return nullptr;
      return digest;
    }
    case kHashTypeSha256:
      return MakeEvp(EVP_sha256());
    default:
      return nullptr;
  }
}

}  // namespace download
