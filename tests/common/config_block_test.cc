// The configuration block format: a golden packed installer written by an independent script,
// and corrupted or truncated copies of it.

#include "common/config_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using config_block::Status;

// Reads a fixture whole, in binary mode, from the source tree's testdata directory. A file that
// cannot be opened gives an empty string, which the ASSERT_FALSE below turns into a plain failure
// rather than a byte mismatch.
std::string ReadFixture(const char* name) {
  std::ifstream in(std::string(PELORIN_SOURCE_DIR) + "/tests/common/testdata/" + name,
                   std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

// These bytes go in front of every encoded block, so Read must find the block at the end of a
// larger file and report where the block starts.
const std::string kImage =
    "\x7f"
    "ELF fixture image: stands for the installer's own bytes\n";

TEST(ConfigBlockTest, EncodeMatchesGoldenAndReadsBack) {
  std::string golden = ReadFixture("packed_installer.golden");
  std::string json = ReadFixture("packed_installer.json");
  ASSERT_FALSE(golden.empty());
  // The golden file must be exactly these leading bytes followed by Encode's output, so Encode
  // agrees byte for byte with the script that wrote the fixture.
  EXPECT_EQ(kImage + config_block::Encode(json), golden);

  config_block::MemorySource source(golden);
  config_block::Block block;
  ASSERT_EQ(config_block::Read(source, &block), Status::kOk);
  EXPECT_EQ(block.json, json);
  // The block starts right after the leading bytes. The length of 120 counts the encoded block
  // without its trailer and is a multiple of eight, as the padding rule requires.
  EXPECT_EQ(block.offset, kImage.size());
  EXPECT_EQ(block.length, 120u);
}

// The sizes sit around the eight-byte boundary. The padded length must be larger than the JSON, so
// at least one NUL always follows the text: 8 bytes of JSON pad to 16 or more, never to 8.
TEST(ConfigBlockTest, PaddingAlwaysAddsANulAndKeepsMultiplesOfEight) {
  for (size_t size : {0u, 1u, 7u, 8u, 9u, 16u}) {
    std::string json(size, 'x');
    std::string encoded = config_block::Encode(json);
    size_t length = encoded.size() - config_block::kTrailerSize;
    EXPECT_EQ(length % 8, 0u) << size;
    EXPECT_GT(length, size) << size;
    EXPECT_EQ(encoded[encoded.size() - 1], '\x01');
    EXPECT_EQ(encoded[encoded.size() - 2], '\0');
  }
}

// Copies of the golden file with one fault each.
TEST(ConfigBlockTest, DamagedCopies) {
  const std::string golden = ReadFixture("packed_installer.golden");
  // This is the offset of the trailer's first byte. The edits below rely on the layout: magic at
  // the start, a little-endian 32-bit length at offset 2, and 32 hex digest characters at offsets
  // 6 to 37.
  const size_t trailer = golden.size() - config_block::kTrailerSize;
  // Gives the four bytes of v, lowest first, for overwriting the length field.
  auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  // Returns a copy of the golden file with bytes overwritten at offset; the copy keeps the same
  // size.
  auto with = [&](size_t offset, std::string_view bytes) {
    std::string copy = golden;
    copy.replace(offset, bytes.size(), bytes);
    return copy;
  };
  std::string lower_digest = golden;
  for (size_t i = trailer + 6; i < trailer + 38; ++i)
    lower_digest[i] = std::tolower(lower_digest[i]);
  // A block whose digest is right but which holds no NUL: the text would have no end.
  std::string unterminated = kImage + "{\"a\":1}!";
  // The digest is taken over the block itself, so only the missing terminator can fail. Six header
  // bytes, 32 digest characters, then NUL and 0x01 make up the trailer.
  std::string digest = config_block::Md5Hex("{\"a\":1}!");
  unterminated += std::string("\xF4\x0E\x08\x00\x00\x00", 6) + digest + std::string("\0\x01", 2);

  // A zero length and a file cut by one byte both give kBadMagic. A partial trailer or an empty
  // file cannot be read at all. A length of trailer + 1 would start the block one byte before the
  // file. A length equal to trailer starts it at byte 0, so only the digest fails.
  struct Case {
    const char* name;
    std::string bytes;
    Status status;
  } cases[] = {
      {"lower-case digest", lower_digest, Status::kOk},
      {"one JSON byte changed", with(kImage.size() + 2, "C"), Status::kDigestMismatch},
      {"one padding byte changed", with(trailer - 1, "x"), Status::kDigestMismatch},
      {"wrong magic", with(trailer, "\xF5"), Status::kBadMagic},
      {"length zero", with(trailer + 2, std::string(4, '\0')), Status::kBadMagic},
      {"last byte cut off", golden.substr(0, golden.size() - 1), Status::kBadMagic},
      {"only part of a trailer", golden.substr(golden.size() - 39), Status::kTrailerUnreadable},
      {"empty file", "", Status::kTrailerUnreadable},
      {"image without a block", kImage + std::string(40, 'z'), Status::kBadMagic},
      {"length one past the start", with(trailer + 2, le32(trailer + 1)), Status::kBlockUnreadable},
      {"length reaching the start", with(trailer + 2, le32(trailer)), Status::kDigestMismatch},
      {"no NUL in the block", unterminated, Status::kNotTerminated},
  };
  for (const Case& c : cases) {
    config_block::MemorySource source(c.bytes);
    config_block::Block block;
    // Filled in beforehand so the check below proves that every failing Read empties json rather
    // than leaving old text.
    block.json = "stale";
    EXPECT_EQ(config_block::Read(source, &block), c.status) << c.name;
    if (c.status != Status::kOk) {
      EXPECT_EQ(block.json, "") << c.name;
    }
  }
}

// A forged length far beyond the file is refused before any read or allocation of that size.
class CountingSource : public config_block::Source {
 public:
  explicit CountingSource(std::string bytes) : bytes_(std::move(bytes)) {}
  bool Size(uint64_t* size) override {
    *size = bytes_.size();
    return true;
  }
  // Records every requested size, even refused ones, and refuses any range past the end. The bound
  // subtracts from the size instead of adding offset and size, so a huge request cannot wrap
  // around.
  bool ReadAt(uint64_t offset, void* data, size_t size) override {
    largest_read = std::max(largest_read, size);
    if (offset > bytes_.size() || size > bytes_.size() - offset) {
      read_outside = true;
      return false;
    }
    std::memcpy(data, bytes_.data() + offset, size);
    return true;
  }
  // Largest size ever passed to ReadAt.
  size_t largest_read = 0;
  // Set once any read asks for bytes outside the data.
  bool read_outside = false;

 private:
  std::string bytes_;
};

TEST(ConfigBlockTest, LengthBeforeStartOfFileIsRefusedWithoutReadingIt) {
  std::string golden = ReadFixture("packed_installer.golden");
  size_t trailer = golden.size() - config_block::kTrailerSize;
  golden.replace(trailer + 2, 4, std::string("\xF0\xFF\xFF\xFF", 4));  // ~4 GiB
  CountingSource source(golden);
  config_block::Block block;
  EXPECT_EQ(config_block::Read(source, &block), Status::kBlockUnreadable);
  EXPECT_FALSE(source.read_outside);
  // The only read was the trailer itself. Read judged the forged length against the file size
  // without reading or allocating that range.
  EXPECT_EQ(source.largest_read, config_block::kTrailerSize);
}

}  // namespace
