/*
 * Tests the XXTEA helpers in layers. Raw word encryption is checked against fixed vectors in both
 * directions, and key building from text is checked word by word. The text form that EncryptText
 * produces is decoded by hand into data words plus a length word. DecryptText must turn damaged
 * input into an empty string, and the Base64 codec is also checked on its own.
 */
#include "store/xxtea.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Published XXTEA vectors (the "TeaCrypt" set by Logan J. Drews): key, plaintext and ciphertext
// as 32-bit words.
struct Vector {
  // Four 32-bit key words.
  uint32_t key[4];
  // Plaintext and ciphertext have the same length; the table uses blocks of two and three words.
  std::vector<uint32_t> plain;
  std::vector<uint32_t> cipher;
};

// Cases pair the all-zero key and a non-zero key with two-word and three-word blocks.
const Vector kVectors[] = {
    {{0, 0, 0, 0}, {0x00000000, 0x00000000}, {0x053704AB, 0x575D8C80}},
    {{0, 0, 0, 0}, {0x01020304, 0x05060708}, {0xE6911910, 0x0C35DCDA}},
    {{0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF},
     {0x01020304, 0x05060708},
     {0x961D49FC, 0x61FF12D6}},
    {{0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF},
     {0x01234567, 0x89ABCDEF},
     {0x34354989, 0xDD7D1A7A}},
    {{0, 0, 0, 0}, {0x00000000, 0x00000000, 0x00000000}, {0x5E3CD3F0, 0xE109E3CE, 0x79D7C945}},
    {{0, 0, 0, 0}, {0x00010203, 0x04050607, 0x08090A0B}, {0x5A545AAC, 0x684EB2CB, 0x3E1B8AA0}},
    {{0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF},
     {0x00010203, 0x04050607, 0x08090A0B},
     {0x2E77CCEC, 0x674F5149, 0xA0E56496}},
};

TEST(XxteaTest, PublishedVectors) {
  for (const Vector& v : kVectors) {
    // The copy is encrypted in place and then decrypted in place, so both directions are checked
    // on one buffer.
    std::vector<uint32_t> words = v.plain;
    xxtea::EncryptWords(words.data(), words.size(), v.key);
    EXPECT_EQ(words, v.cipher);
    xxtea::DecryptWords(words.data(), words.size(), v.key);
    EXPECT_EQ(words, v.plain);
  }
}

TEST(XxteaTest, KeyIsTheFirstSixteenCharactersUpToAZero) {
  uint32_t key[4];
  // The first sixteen characters are packed four per word, little-endian: the bytes
  // '0','1','2','3' (0x30–0x33) give 0x33323130.
  xxtea::KeyFromText("0123456789abcdef0123", key);
  EXPECT_EQ(key[0], 0x33323130u);  // "0123" little-endian
  EXPECT_EQ(key[3], 0x66656463u);  // "cdef"; the rest of the text is not used
  // An embedded zero ends the key: "ab" fills key[0] and the rest stays zero, even though more
  // text follows.
  xxtea::KeyFromText(std::string("ab\0cdefghijklmnop", 17), key);
  EXPECT_EQ(key[0], 0x00006261u);
  EXPECT_EQ(key[1], 0u);
  // "short" fills key[0] with "shor" and key[1] with 't', padded with zeros.
  xxtea::KeyFromText("short", key);
  EXPECT_EQ(key[1], 0x00000074u);  // "t", zero padded
}

TEST(XxteaTest, TextRoundTripAndForeignKey) {
  const std::string id = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const std::string other = "ffffffffffffffff0000000000000000";
  for (const std::string& plain : std::vector<std::string>{
           "x", "four", "{\"components\":[1,2,3],\"name\":\"演示\"}", std::string(1000, 'z')}) {
    // For each length, including multi-byte UTF-8 and 1000 bytes, the result is Base64 (length a
    // multiple of 4). It decrypts under the same identifier and not under another one.
    std::string encoded = xxtea::EncryptText(plain, id);
    EXPECT_NE(encoded, plain);
    EXPECT_EQ(encoded.size() % 4, 0u);
    EXPECT_EQ(xxtea::DecryptText(encoded, id), plain);
    EXPECT_NE(xxtea::DecryptText(encoded, other), plain);
  }
  // Empty text maps to empty text in both directions.
  EXPECT_EQ(xxtea::EncryptText("", id), "");
  EXPECT_EQ(xxtea::DecryptText("", id), "");
}

TEST(XxteaTest, EncryptedFormIsWordsPlusLengthInBase64) {
  // "abc" is one padded word plus the length word: 8 bytes, 12 Base64 characters with one "=".
  const std::string encoded = xxtea::EncryptText("abc", "k");
  ASSERT_EQ(encoded.size(), 12u);
  EXPECT_EQ(encoded.back(), '=');
  std::string bytes;
  // Base64 reverse: 12 characters with one '=' give 8 bytes, which are two words.
  ASSERT_TRUE(xxtea::Base64Decode(encoded, &bytes));
  ASSERT_EQ(bytes.size(), 8u);
  uint32_t words[2];
  // Words are rebuilt little-endian, byte 0 lowest, matching the packing KeyFromText uses.
  for (int w = 0; w < 2; ++w) {
    words[w] = 0;
    for (int b = 0; b < 4; ++b)
      words[w] |= uint32_t{static_cast<uint8_t>(bytes[4 * w + b])} << (8 * b);
  }
  uint32_t key[4];
  xxtea::KeyFromText("k", key);
  xxtea::DecryptWords(words, 2, key);
  // The data word holds "abc" padded with a zero byte, and the last word holds the byte length 3.
  EXPECT_EQ(words[0], 0x00636261u);
  EXPECT_EQ(words[1], 3u);
}

TEST(XxteaTest, DamagedValuesDecryptToEmpty) {
  const std::string id = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const std::string good = xxtea::EncryptText("some value", id);
  // Each case breaks one rule of the form: Base64 alphabet, length a multiple of 4, at least two
  // words, whole words, or '=' only at the end.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not base64", "@@@@"},
      {"bad length", good.substr(0, good.size() - 1)},
      {"one word", xxtea::Base64Encode("abcd")},
      {"not whole words", xxtea::Base64Encode("abcdefghi")},
      {"padding inside", "QUJD=EFG"},
  };
  // Every damaged case must decrypt to an empty string rather than garbage.
  for (const auto& [what, text] : cases) EXPECT_EQ(xxtea::DecryptText(text, id), "") << what;
}

TEST(Base64Test, StandardAlphabetAndPadding) {
  // Standard alphabet, including '+' and '/', with '=' padding to a multiple of four characters.
  EXPECT_EQ(xxtea::Base64Encode(""), "");
  EXPECT_EQ(xxtea::Base64Encode("f"), "Zg==");
  EXPECT_EQ(xxtea::Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(xxtea::Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(xxtea::Base64Encode("\xfb\xff"), "+/8=");
  std::string bytes;
  ASSERT_TRUE(xxtea::Base64Decode("Zm8=", &bytes));
  EXPECT_EQ(bytes, "fo");
  // The decoder rejects a missing pad and characters outside the alphabet.
  EXPECT_FALSE(xxtea::Base64Decode("Zm8", &bytes));
  EXPECT_FALSE(xxtea::Base64Decode("Z-8=", &bytes));
}

}  // namespace
