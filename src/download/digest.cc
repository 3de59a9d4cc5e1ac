/*
 * Supplies Digest implementations by hash-type code: MD5 and SHA-256 over OpenSSL EVP contexts,
 * CRC-32 over zlib, SHA-1 through Sha1Digest. Create hands back nullptr rather than an object
 * whose context failed, so any digest it returns can be fed at once. DigestFile makes one digest,
 * reads the file from offset zero in 1 MiB blocks until a read returns no bytes, feeding each
 * block in, then takes FinalHex once.
 */
#include "download/digest.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <vector>

#include "download/options.h"
#include "download/sha1_digest.h"
#include "platform/machine.h"
#include "platform/text.h"

namespace download {
namespace {

class EvpDigest : public Digest {
 public:
  explicit EvpDigest(const EVP_MD* type) : context_(EVP_MD_CTX_new()) {
    // A failed initialisation frees the context and leaves it null, so ok() is false and MakeEvp
    // drops the object; freeing null in the destructor does nothing.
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
    // An empty string signals failure; DigestFile returns false on it.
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
      // Large updates go in as pieces of at most 2^30 bytes: 3 GiB becomes three calls.
      auto chunk = static_cast<uInt>(size > (1u << 30) ? (1u << 30) : size);
      crc_ = crc32(crc_, bytes, chunk);
      bytes += chunk;
      size -= chunk;
    }
  }
  std::string FinalHex() override {
    // Most significant byte first, so a CRC of 0x1A2B3C4D gives the digits 1A2B3C4D in that order,
    // always eight of them.
    unsigned char big_endian[4] = {
        static_cast<unsigned char>(crc_ >> 24), static_cast<unsigned char>(crc_ >> 16),
        static_cast<unsigned char>(crc_ >> 8), static_cast<unsigned char>(crc_)};
    return ToHex(big_endian, 4);
  }

 private:
  // zlib's starting value for a new CRC.
  uLong crc_ = crc32(0L, Z_NULL, 0);
};

std::unique_ptr<Digest> MakeEvp(const EVP_MD* type) {
  auto digest = std::make_unique<EvpDigest>(type);
  if (!digest->ok()) return nullptr;
  return digest;
}

}  // namespace

std::string ToHex(const unsigned char* bytes, size_t size) {
  return platform::HexEncode(bytes, size);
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

bool DigestFile(platform::File& file, int32_t hash_type, const std::function<bool()>& should_stop,
                std::string* hex) {
  std::unique_ptr<Digest> digest = Digest::Create(hash_type);
  if (digest == nullptr) return false;
  // Large blocks keep a multi-gigabyte archive from costing a million reads; the stop flag is
  // still looked at between blocks.
  constexpr size_t kBlock = 1 << 20;
  std::vector<char> block(kBlock);
  uint64_t offset = 0;
  for (;;) {
    // Looked at before every read, the first one included.
    if (should_stop && should_stop()) return false;
    size_t read = 0;
    if (file.ReadAt(offset, block.data(), block.size(), &read) != platform::kErrorSuccess) {
      return false;
    }
    // A zero-byte read ends the loop, so an empty file yields the digest of no data.
    if (read == 0) break;
    digest->Update(block.data(), read);
    offset += read;
  }
  *hex = digest->FinalHex();
  return !hex->empty();
}

}  // namespace download
