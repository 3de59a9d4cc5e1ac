#pragma once

// The install-configuration block that every installer copy carries at the end of its file:
//
//   ... image ... | block: L bytes = UTF-8 JSON, then NULs | trailer: 40 bytes
//
//   trailer offset  0  2 bytes  magic 0x0EF4, little-endian (F4 0E)
//                   2  4 bytes  L, little-endian, not 0
//                   6 32 bytes  MD5 of the L block bytes, hexadecimal (written upper case)
//                  38  1 byte   0x00, ends the digest text
//                  39  1 byte   not examined; 0x01 when written here
//
// The JSON text is the block up to its first NUL. The writer (pelorin-pack) pads the JSON with
// NULs to a multiple of 8 bytes, always adding at least one. Reader and writer live here
// together so that the format exists once.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/machine.h"

namespace config_block {

inline constexpr size_t kTrailerSize = 40;
inline constexpr uint16_t kMagic = 0x0EF4;

// A random-access file, as the reader needs it.
class Source {
 public:
  virtual ~Source() = default;
  virtual bool Size(uint64_t* size) = 0;
  // Reads exactly `size` bytes at `offset`; false when fewer are there.
  virtual bool ReadAt(uint64_t offset, void* data, size_t size) = 0;
};

// A file already in memory.
class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  bool Size(uint64_t* size) override;
  bool ReadAt(uint64_t offset, void* data, size_t size) override;

 private:
  std::string_view bytes_;
};

// An open file of the machine (the running executable, a downloaded copy held since its check).
class FileSource : public Source {
 public:
  explicit FileSource(platform::File& file) : file_(file) {}
  bool Size(uint64_t* size) override;
  bool ReadAt(uint64_t offset, void* data, size_t size) override;

 private:
  platform::File& file_;
};

enum class Status {
  kOk,
  kNoSize,             // the file size could not be read
  kTrailerUnreadable,  // shorter than a trailer
  kBadMagic,           // wrong magic, or L is 0: the file carries no block
  kBlockUnreadable,    // L reaches before the start of the file
  kDigestMismatch,     // the block's MD5 differs from the trailer's
  kNotTerminated,      // the block holds no NUL, so the text has no end inside it
};

struct Block {
  std::string json;     // the text up to the first NUL
  uint64_t offset = 0;  // file offset of the block; the image ends here
  uint32_t length = 0;  // L
};

// Reads the block at the end of `source`. On any status but kOk, *block is left empty. Never
// reads outside the file and allocates only for an L that fits inside it.
Status Read(Source& source, Block* block);

// The bytes to append to an image: the padded block and its trailer. `json` must not contain a
// NUL (the reader would cut the text there).
std::string Encode(std::string_view json);

// MD5 of `data` as 32 upper-case hexadecimal digits.
std::string Md5Hex(std::string_view data);

}  // namespace config_block
