/*
 * XXTEA over 32-bit words, plus a text form for it. Text is packed little-endian into words, a
 * length word is appended, the block is encrypted and then Base64-encoded. DecryptText runs the
 * same path backwards and checks the length word before using it. Both directions turn the key
 * text into four words through KeyFromText.
 */
#include "store/xxtea.h"

#include <openssl/evp.h>

#include <vector>

namespace xxtea {
namespace {

constexpr uint32_t kDelta = 0x9E3779B9;

inline uint32_t Mx(uint32_t sum, uint32_t y, uint32_t z, size_t p, uint32_t e,
                   const uint32_t key[4]) {
  // `(p & 3) ^ e` picks which of the four key words feeds each step, so the word used changes with
  // both position and round.
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (key[(p & 3) ^ e] ^ z));
}

std::vector<uint32_t> ToWords(std::string_view bytes) {
  // Rounds up to whole words: 5 bytes give 2 words, and the second word holds only the fifth byte,
  // in its low bits.
  std::vector<uint32_t> words((bytes.size() + 3) / 4, 0);
  for (size_t i = 0; i < bytes.size(); ++i) {
    words[i / 4] |= uint32_t{static_cast<uint8_t>(bytes[i])} << (8 * (i % 4));
  }
  return words;
}

std::string ToBytes(const std::vector<uint32_t>& words, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(words[i / 4] >> (8 * (i % 4)));
  return bytes;
}

}  // namespace

void EncryptWords(uint32_t* v, size_t n, const uint32_t key[4]) {
  if (n < 2) return;
  // Short blocks get more rounds: 2 words get 6 + 26 = 32 rounds, and 3 words get 23.
  uint32_t rounds = 6 + 52 / static_cast<uint32_t>(n);
  uint32_t sum = 0, z = v[n - 1], y;
  do {
    sum += kDelta;
    uint32_t e = (sum >> 2) & 3;
    size_t p;
    for (p = 0; p < n - 1; ++p) {
      y = v[p + 1];
      z = v[p] += Mx(sum, y, z, p, e, key);
    }
    y = v[0];
    // The loop leaves p at n - 1, so this wrap-around step mixes the last word with the first.
    z = v[n - 1] += Mx(sum, y, z, p, e, key);
  } while (--rounds);
}

void DecryptWords(uint32_t* v, size_t n, const uint32_t key[4]) {
  if (n < 2) return;
  uint32_t rounds = 6 + 52 / static_cast<uint32_t>(n);
  // Starts from the sum the encryption ended on (wrapping modulo 2^32) and walks backwards; the
  // loop leaves p at 0 for the step on the first word.
  uint32_t sum = rounds * kDelta, y = v[0], z;
  do {
    uint32_t e = (sum >> 2) & 3;
    size_t p;
    for (p = n - 1; p > 0; --p) {
      z = v[p - 1];
      y = v[p] -= Mx(sum, y, z, p, e, key);
    }
    z = v[n - 1];
    y = v[0] -= Mx(sum, y, z, p, e, key);
    sum -= kDelta;
  } while (--rounds);
}

void KeyFromText(std::string_view text, uint32_t key[4]) {
  uint8_t bytes[16] = {};
  for (size_t i = 0; i < 16 && i < text.size(); ++i) {
    if (text[i] == '\0') break;  // the rest stays zero
    bytes[i] = static_cast<uint8_t>(text[i]);
  }
  for (int w = 0; w < 4; ++w) {
    key[w] = uint32_t{bytes[4 * w]} | uint32_t{bytes[4 * w + 1]} << 8 |
             uint32_t{bytes[4 * w + 2]} << 16 | uint32_t{bytes[4 * w + 3]} << 24;
  }
}

std::string EncryptText(std::string_view plain, std::string_view key_text) {
  if (plain.empty()) return "";
  uint32_t key[4];
  KeyFromText(key_text, key);
  std::vector<uint32_t> words = ToWords(plain);
  // Non-empty text always gives at least two words here, so EncryptWords never skips the block.
  // For example, "abcde" becomes 3 words, 12 bytes and 16 Base64 characters.
  words.push_back(static_cast<uint32_t>(plain.size()));
  EncryptWords(words.data(), words.size(), key);
  return Base64Encode(ToBytes(words, words.size() * 4));
}

std::string DecryptText(std::string_view encoded, std::string_view key_text) {
  if (encoded.empty()) return "";
  std::string bytes;
  if (!Base64Decode(encoded, &bytes) || bytes.size() % 4 != 0 || bytes.size() < 8) return "";
  uint32_t key[4];
  KeyFromText(key_text, key);
  std::vector<uint32_t> words = ToWords(bytes);
  DecryptWords(words.data(), words.size(), key);
  // Example: 3 words leave a capacity of 8. A length of 5 passes, but 9 (more than the data) or 4
  // (a whole word of padding) means a wrong key or damaged input.
  const size_t capacity = (words.size() - 1) * 4;
  const size_t size = words.back();
  if (size > capacity || size + 4 <= capacity) return "";
  words.pop_back();
  return ToBytes(words, size);
}

std::string Base64Encode(std::string_view bytes) {
  // Allows 4 characters for each started group of 3 bytes, plus one byte for the terminating zero
  // that EVP_EncodeBlock writes.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

bool Base64Decode(std::string_view text, std::string* bytes) {
  if (text.size() % 4 != 0) return false;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (c == '=') {
      if (i + 2 < text.size()) return false;  // only the last two may be padding
      ++padding;
    } else if (!alphabet || padding > 0) {
      return false;
    }
  }
  bytes->assign(3 * (text.size() / 4), '\0');
  if (text.empty()) return true;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes->data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts 3 bytes for every 4 characters, padding included, so one zero byte per
  // "=" is cut here: "QQ==" yields 3 bytes and keeps 1.
  bytes->resize(static_cast<size_t>(n) - padding);
  return true;
}

}  // namespace xxtea
