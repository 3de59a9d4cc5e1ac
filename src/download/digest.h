#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {
class File;
}

namespace download {

// A running digest over bytes. Not thread-safe; one owner feeds it.
class Digest {
 public:
  virtual ~Digest() = default;
  virtual void Update(const void* data, size_t size) = 0;
  // Lower-case hexadecimal of the digest of everything fed so far (CRC-32 as 8 digits). Call once.
  virtual std::string FinalHex() = 0;

  // MD5, CRC-32 (IEEE), SHA-1 or SHA-256 for hash types 0 to 3; nullptr for any other type or when
  // the crypto library cannot make the context.
  static std::unique_ptr<Digest> Create(int32_t hash_type);
};

std::string ToHex(const unsigned char* bytes, size_t size);

// The digest (hash type as Digest::Create takes it) of everything `file` holds, as FinalHex gives
// it. False (and *hex untouched) for an unknown type, a read failure, or when `should_stop`
// answers true between blocks.
bool DigestFile(platform::File& file, int32_t hash_type, const std::function<bool()>& should_stop,
                std::string* hex);

}  // namespace download
