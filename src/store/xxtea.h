#pragma once

// XXTEA (corrected block TEA) and the text form that the configuration table stores encrypted
// values in.

#include <cstdint>
#include <string>
#include <string_view>

namespace xxtea {

// Encrypts / decrypts `count` words in place with the standard rounds (6 + 52 / count, delta
// 0x9E3779B9). `count` must be at least 2; shorter blocks are left unchanged.
void EncryptWords(uint32_t* words, size_t count, const uint32_t key[4]);
void DecryptWords(uint32_t* words, size_t count, const uint32_t key[4]);

// The key from a text: its first 16 bytes, zero-padded, and every byte after the first zero byte
// forced to zero; read as four little-endian words.
void KeyFromText(std::string_view text, uint32_t key[4]);

// Text → little-endian words, zero-padded to a whole word, plus a word holding the byte length;
// encrypted; written out little-endian and Base64-encoded with "=" padding. "" stays "".
std::string EncryptText(std::string_view plain, std::string_view key_text);
// Reverses EncryptText. Anything that is not valid Base64, not a whole number of at least two
// words, or whose length word does not fit the data, gives "".
std::string DecryptText(std::string_view encoded, std::string_view key_text);

std::string Base64Encode(std::string_view bytes);
// False on any character outside the standard alphabet or misplaced padding.
bool Base64Decode(std::string_view text, std::string* bytes);

}  // namespace xxtea
