// Where the block goes in an image: appended to a plain one, inside the certificate table of a
// signed one (a golden written by testdata/make_signed_fixtures.py), and every malformed table
// refused without touching the image.

#include "common/config_block_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/config_block.h"

// Named, so that its helpers stay apart from the other tests of this program in a unity build.
namespace config_block_image_test {
namespace {

using config_block::ImageForm;

// Reads a test data file whole in binary; a missing file yields an empty string, which the first
// test catches with ASSERT_FALSE.
std::string ReadFixture(const char* name) {
  std::ifstream in(std::string(PELORIN_SOURCE_DIR) + "/tests/common/testdata/" + name,
                   std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

// Writes v little-endian at byte offset at, lowest byte first, so 0x11223344 becomes 44 33 22 11;
// the string must already hold at + 4 bytes.
void Put32(std::string* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<char>(v >> (8 * i));
}
// Reverses Put32 by folding from the highest byte down: bytes 44 33 22 11 give 0x11223344.
uint32_t Get32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Offsets inside the fixture (see make_signed_fixtures.py).
constexpr size_t kSecurityDirectory = 0x40 + 24 + 112 + 4 * 8;

TEST(ConfigBlockImageTest, SignedImageCarriesTheBlockInsideItsCertificateTable) {
  const std::string image = ReadFixture("signed_image.bin");
  const std::string golden = ReadFixture("signed_image.golden");
  const std::string json = ReadFixture("packed_installer.json");
  ASSERT_FALSE(image.empty());
  // The fixture must be recognised as signed, or the golden comparison would be testing the plain
  // path.
  ASSERT_EQ(config_block::InspectImage(image), ImageForm::kSigned);

  std::string packed = image, problem;
  // An offset equal to the size replaces nothing and only adds the block; for a signed image the
  // result must match the golden exactly.
  ASSERT_TRUE(config_block::ReplaceTail(&packed, packed.size(), config_block::Encode(json), &problem))
      << problem;
  EXPECT_EQ(packed, golden);

  // The ordinary reader finds it; the packed image is still a well-formed signed image.
  config_block::MemorySource source(golden);
  config_block::Block block;
  // Reading the golden through MemorySource shows the ordinary reader finds a block placed inside
  // the table, and block.offset tells where it starts.
  ASSERT_EQ(config_block::Read(source, &block), config_block::Status::kOk);
  EXPECT_EQ(block.json, json);
  EXPECT_EQ(config_block::InspectImage(golden), ImageForm::kSigned);

  // Replacing the block by a longer one and back gives the golden again.
  std::string longer = R"({"channel_id":1,"display_name":")" + std::string(100, 'x') + R"("})";
  // Replacing from block.offset swaps the old block for a longer one; the security directory's
  // offset plus size must still equal the file length, so the table grew with the block and still
  // ends the file.
  ASSERT_TRUE(config_block::ReplaceTail(&packed, block.offset, config_block::Encode(longer), &problem));
  EXPECT_EQ(Get32(packed, kSecurityDirectory + 4) + Get32(packed, kSecurityDirectory),
            packed.size());
  config_block::MemorySource longer_source(packed);
  ASSERT_EQ(config_block::Read(longer_source, &block), config_block::Status::kOk);
  EXPECT_EQ(block.json, longer);
  // Going back to the first JSON must restore the golden exactly, so the table shrinks again with
  // the block.
  ASSERT_TRUE(config_block::ReplaceTail(&packed, block.offset, config_block::Encode(json), &problem));
  EXPECT_EQ(packed, golden);

  // A tail that would cut into the signature is refused and leaves the image as it was.
  std::string copy = golden;
  // A tail starting 16 bytes before the end of the unpacked image falls inside the signature, so
  // the call fails, names the signature in problem and leaves copy unchanged.
  EXPECT_FALSE(config_block::ReplaceTail(&copy, image.size() - 16, config_block::Encode(json), &problem));
  EXPECT_NE(problem.find("signature"), std::string::npos);
  EXPECT_EQ(copy, golden);
}

TEST(ConfigBlockImageTest, PlainImagesGetTheBlockAppended) {
  std::string unsigned_pe = ReadFixture("signed_image.bin");
  // Zeroing the security directory's offset and size turns the signed fixture into an unsigned PE,
  // which must count as plain.
  Put32(&unsigned_pe, kSecurityDirectory, 0);
  Put32(&unsigned_pe, kSecurityDirectory + 4, 0);
  const std::string tail = config_block::Encode(R"({"channel_id":3})");
  // Both a non-PE image and the unsigned PE get the tail appended unchanged at the end.
  for (const std::string& image : {std::string("\x7f" "ELF an image of the Linux build"), unsigned_pe}) {
    ASSERT_EQ(config_block::InspectImage(image), ImageForm::kPlain) << image;
    std::string packed = image, problem;
    ASSERT_TRUE(config_block::ReplaceTail(&packed, packed.size(), tail, &problem)) << problem;
    EXPECT_EQ(packed, image + tail);
  }
}

// Copies of the signed fixture with one fault each: refused with a reason, never changed.
TEST(ConfigBlockImageTest, MalformedImagesAreRefused) {
  const std::string image = ReadFixture("signed_image.bin");
  // table is the file offset of the certificate table and size its length, as the security
  // directory records them; the damage lambdas use them to aim inside the table.
  const uint32_t table = Get32(image, kSecurityDirectory);
  const uint32_t size = Get32(image, kSecurityDirectory + 4);
  struct Case {
    const char* name;
    std::function<void(std::string*)> damage;
    const char* problem;
  } cases[] = {
      {"bytes after the table", [](std::string* b) { *b += "appended"; }, "does not end the file"},
      {"last byte cut off", [](std::string* b) { b->pop_back(); }, "past the end of the file"},
      {"table offset not aligned",
       [&](std::string* b) { Put32(b, kSecurityDirectory, table + 4); }, "not 8-byte aligned"},
      {"size past the end", [&](std::string* b) { Put32(b, kSecurityDirectory + 4, size + 8); },
       "past the end of the file"},
      {"size 0 with an offset", [&](std::string* b) { Put32(b, kSecurityDirectory + 4, 0); },
       "offset or a size of 0"},
      {"table over the headers",
       [&](std::string* b) {
         // An offset of 0x40 with a size reaching exactly the file end keeps the table aligned and
         // ending the file, so overlapping the headers is the only fault.
         Put32(b, kSecurityDirectory, 0x40);
         Put32(b, kSecurityDirectory + 4, static_cast<uint32_t>(b->size() - 0x40));
       },
       "overlaps the PE headers"},
      {"entry shorter than its header", [&](std::string* b) { Put32(b, table, 4); },
       "does not fit the certificate table"},
      {"entry longer than the table", [&](std::string* b) { Put32(b, table, size + 1); },
       "does not fit the certificate table"},
      {"table ends inside an entry header",
       [&](std::string* b) {
         // The first entry shrinks to size - 12 and the table to size - 4, and the file loses the
         // same 4 bytes so the table still ends it; what is left after that entry is too short for
         // another entry's header.
         Put32(b, table, size - 12);
         Put32(b, kSecurityDirectory + 4, size - 4);
         b->resize(b->size() - 4);
       },
       "ends inside an entry's header"},
      {"revision 1", [&](std::string* b) { (*b)[table + 5] = 0x01; }, "not an Authenticode"},
      {"X.509 entry", [&](std::string* b) { (*b)[table + 6] = 0x01; }, "not an Authenticode"},
      {"not a DER sequence", [&](std::string* b) { (*b)[table + 8] = 0x31; }, "not one DER"},
      {"indefinite DER length", [&](std::string* b) { (*b)[table + 9] = '\x80'; }, "not one DER"},
      {"DER longer than its entry", [&](std::string* b) { (*b)[table + 10] = 0x7F; }, "not one DER"},
      {"no PE signature", [](std::string* b) { (*b)[0x40] = 'X'; }, "PE signature is missing"},
      {"PE header past the end", [](std::string* b) { Put32(b, 0x3C, 0xFFFFFFF0); },
       "PE signature is missing"},
      {"unknown optional header", [](std::string* b) { (*b)[0x40 + 24] = 0x07; }, "no known kind"},
      {"DOS header cut short", [](std::string* b) { b->resize(0x30); }, "cut short"},
  };
  // Each case damages a fresh copy of the fixture, so the faults never add up.
  for (const Case& c : cases) {
    std::string damaged = image;
    c.damage(&damaged);
    std::string problem;
    EXPECT_EQ(config_block::InspectImage(damaged, &problem), ImageForm::kMalformed) << c.name;
    EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": " << problem;
    std::string packed = damaged;
    // Even an empty-object block is refused, so the refusal comes from the image and not from the
    // block.
    EXPECT_FALSE(config_block::ReplaceTail(&packed, packed.size(), config_block::Encode("{}"), &problem))
        << c.name;
    EXPECT_EQ(packed, damaged) << c.name;
  }
}

}  // namespace
}  // namespace config_block_image_test
