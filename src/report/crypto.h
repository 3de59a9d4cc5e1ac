#pragma once

// The cryptography of the analytics frames: gzip (zlib), PKCS#7 padding, AES-128-CBC and RSA
// PKCS#1 v1.5 key wrapping (OpenSSL EVP), Base64, and the per-process session key. Every function
// is thread-safe and reports failure by its result; outputs are unspecified on failure.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lumora {

// gzip wrapper (window bits 31), default level, memory level 8, default strategy. Both directions
// keep one zlib stream per calling thread (about 270 KiB for compression) until the thread ends.
bool GzipCompress(std::string_view input, std::string* output);
// Inflates one gzip stream; bytes after its end are ignored. Fails beyond `max_output` bytes.
bool GzipDecompress(std::string_view input, std::string* output, size_t max_output);

// Always 1 to 16 bytes, each holding the pad length.
std::string Pkcs7Pad(std::string_view input);
bool Pkcs7Unpad(std::string* data);

// AES-128-CBC over whole 16-byte blocks, no padding of its own. `key` and `iv` are 16 bytes.
// Encrypt needs a multiple of 16; Decrypt ignores a trailing partial block.
bool Aes128CbcEncrypt(std::string_view key, std::string_view iv, std::string_view input,
                      std::string* output);
bool Aes128CbcDecrypt(std::string_view key, std::string_view iv, std::string_view input,
                      std::string* output);

std::string Base64Encode(std::string_view input);
bool Base64Decode(std::string_view input, std::string* output);

// RSA public-key encryption with PKCS#1 v1.5 padding; `pem` is a SubjectPublicKeyInfo PEM text.
bool RsaPublicEncrypt(std::string_view pem, std::string_view input, std::string* output);

// The back-end's half: a private key loaded once, then used from any thread.
class RsaPrivateKey {
 public:
  // From a PEM text (PKCS#1 or PKCS#8); null when it does not parse.
  static std::unique_ptr<RsaPrivateKey> FromPem(std::string_view pem);
  ~RsaPrivateKey();
  bool Decrypt(std::string_view input, std::string* output) const;

 private:
  explicit RsaPrivateKey(void* key) : key_(key) {}
  void* key_;  // EVP_PKEY, owned
};

// The AES key of one process and its RSA-wrapped, Base64-encoded form.
struct SessionKey {
  std::string key;      // 16 ASCII characters, used as the AES key and vector
  std::string wrapped;  // 172 characters for a 1024-bit RSA key
};

// The fallback pair, built in: a lower-case hexadecimal key and its form wrapped with the
// build's default public key.
SessionKey FallbackSessionKey();

// Makes a session key: 8 random bytes as 16 upper-case hexadecimal characters, wrapped with
// `public_pem`. Any failure (random source, key, encryption, a wrapped text that is not 172
// characters long) gives the fallback pair. `random` fills 8 bytes and answers success.
SessionKey MakeSessionKey(std::string_view public_pem,
                          const std::function<bool(uint8_t*, size_t)>& random);

// The analytics public key in force: the PEM text in PELORIN_ANALYTICS_KEY when set, else the
// build's default key.
std::string AnalyticsPublicKeyPem();
// The build's default key (268 characters).
const char* DefaultAnalyticsPublicKeyPem();

// The process's session key, made on first use from AnalyticsPublicKeyPem() and OpenSSL's random
// source; read-only afterwards.
const SessionKey& ProcessSessionKey();

}  // namespace lumora
