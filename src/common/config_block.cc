/*
 * Reads and writes the configuration block that sits at the end of an installer file. The two
 * sources hide where the bytes live. Read takes the file size, reads the fixed trailer at the end
 * and decodes its magic and length. It then reads the block just before the trailer, checks the
 * block's MD5 against the trailer's text and keeps the text up to the first NUL. Encode builds the
 * same layout in reverse, and it shares Md5Hex with Read so that both produce the same digest
 * text.
 */
#include "common/config_block.h"

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "platform/text.h"

namespace config_block {

bool MemorySource::Size(uint64_t* size) {
  *size = bytes_.size();
  return true;
}

bool MemorySource::ReadAt(uint64_t offset, void* data, size_t size) {
  // Written as a subtraction so that offset + size cannot overflow. Example: with 12 bytes, offset
  // 10 and size 5 gives 5 > 2, so the read is refused.
  if (offset > bytes_.size() || size > bytes_.size() - offset) return false;
  std::memcpy(data, bytes_.data() + offset, size);
  return true;
}

bool FileSource::Size(uint64_t* size) { return file_.Size(size) == platform::kErrorSuccess; }

bool FileSource::ReadAt(uint64_t offset, void* data, size_t size) {
  size_t done = 0;
  // A single file read may return fewer bytes than asked for, so reads repeat until the request is
  // filled. A read of 0 bytes means the end of the file and fails the call, which stops the loop
  // from spinning forever.
  while (done < size) {
    size_t read = 0;
    if (file_.ReadAt(offset + done, static_cast<char*>(data) + done, size - done, &read) !=
            platform::kErrorSuccess ||
        read == 0) {
      return false;
    }
    done += read;
  }
  return true;
}

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(data.data(), data.size(), digest, &digest_size, EVP_md5(), nullptr);
  return platform::HexEncode(digest, digest_size, platform::HexCase::kUpper);
}

Status Read(Source& source, Block* block) {
  *block = Block{};
  uint64_t size = 0;
  if (!source.Size(&size)) return Status::kNoSize;
  if (size < kTrailerSize) return Status::kTrailerUnreadable;
  unsigned char trailer[kTrailerSize];
  if (!source.ReadAt(size - kTrailerSize, trailer, kTrailerSize)) {
    return Status::kTrailerUnreadable;
  }
  // Little-endian: trailer bytes F4 0E give 0x0EF4.
  uint16_t magic = static_cast<uint16_t>(trailer[0] | (trailer[1] << 8));
  uint32_t length = static_cast<uint32_t>(trailer[2]) | (static_cast<uint32_t>(trailer[3]) << 8) |
                    (static_cast<uint32_t>(trailer[4]) << 16) |
                    (static_cast<uint32_t>(trailer[5]) << 24);
  if (magic != kMagic || length == 0) return Status::kBadMagic;
  // Checked before anything is allocated: a forged length must cost nothing.
  if (length > size - kTrailerSize) return Status::kBlockUnreadable;
  // Example: in a 1000-byte file with L = 64, the block starts at 1000 − 40 − 64 = 896.
  uint64_t offset = size - kTrailerSize - length;
  std::string bytes(length, '\0');
  if (!source.ReadAt(offset, bytes.data(), length)) return Status::kBlockUnreadable;

  // The digest text ends at byte 38 (or earlier at a NUL); compared without regard to case.
  std::string_view stored(reinterpret_cast<const char*>(trailer + 6), 32);
  if (size_t nul = stored.find('\0'); nul != std::string_view::npos) stored = stored.substr(0, nul);
  if (!platform::EqualsIgnoreCase(stored, Md5Hex(bytes))) return Status::kDigestMismatch;

  // The text is cut only after the digest has matched, so it always comes from bytes that passed
  // the check.
  size_t nul = bytes.find('\0');
  if (nul == std::string::npos) return Status::kNotTerminated;
  bytes.resize(nul);
  block->json = std::move(bytes);
  block->offset = offset;
  block->length = length;
  return Status::kOk;
}

std::string Encode(std::string_view json) {
  // Example: 13 bytes of JSON give (1 + 1) × 8 = 16 bytes, with three NULs. 16 bytes give 24, with
  // eight NULs.
  size_t length = (json.size() / 8 + 1) * 8;  // at least one NUL, a multiple of 8
  std::string out(json);
  out.resize(length, '\0');
  // The digest covers the padded bytes, because the reader hashes all L bytes of the block.
  std::string digest = Md5Hex(out);
  out += static_cast<char>(kMagic & 0xFF);
  out += static_cast<char>(kMagic >> 8);
  for (int i = 0; i < 4; ++i) out += static_cast<char>((length >> (8 * i)) & 0xFF);
  out += digest;
  // This NUL is trailer byte 38, which ends the digest text. The trailer adds up to 2 + 4 + 32 + 1
  // + 1 = 40 bytes.
  out += '\0';
  out += '\x01';
  return out;
}

}  // namespace config_block
