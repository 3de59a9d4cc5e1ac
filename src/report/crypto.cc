/*
 * Cryptographic and encoding helpers for reports: AES-128-CBC with OpenSSL's own padding disabled
 * (Pkcs7Pad and Pkcs7Unpad supply it), gzip through zlib streams reused per thread, Base64, and
 * RSA with PKCS#1 v1.5 padding. MakeSessionKey draws a 16-character hex key and wraps it under an
 * RSA public key, falling back to a fixed pair when randomness, RSA or the wrapped length fails.
 * ProcessSessionKey makes one such key per process from the PEM that the environment may override,
 * and keeps it until exit. The build must define the default key or compilation stops.
 */
#include "report/crypto.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/current_machine.h"

#ifndef PELORIN_DEFAULT_ANALYTICS_KEY
#error "PELORIN_DEFAULT_ANALYTICS_KEY must be defined by the build"
#endif

namespace lumora {
namespace {

// Size of the stack buffer that each deflate or inflate round writes into.
constexpr size_t kPiece = 16 * 1024;

// The fallback key and its wrapped form under the default public key. They only matter when the
// random source or RSA fails; the receiving side treats the key as opaque bytes either way.
constexpr char kFallbackKey[] = "5c1e8a93d07b2f64";
constexpr char kFallbackWrapped[] =
    "XbaBb6UxWFAucGzFEHabkTGayBAnh93EFUroUiU/4QbJm/m7jrJWT8xjaEA4pyJLhUmimD5iJRNKXgPGBMYMyfDQU30+"
    "rNmvw1YajzHE+CTBu8Qa2NYT82G9+eKOm88aASgEBK3yocZTHhd/Ghfwc92ct4vhrCaD4R1sGyNxzg4=";

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

bool AesCbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view input,
            std::string* output) {
  // AES-128 needs exactly 16 bytes of key and IV; the session key's 16 hex characters are used as
  // those bytes.
  if (key.size() != 16 || iv.size() != 16) return false;
  CipherCtx c;
  // The context allocation in CipherCtx may fail and leave it null.
  if (c.ctx == nullptr) return false;
  if (EVP_CipherInit_ex(c.ctx, EVP_aes_128_cbc(), nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1)
    return false;
  // With padding off, the input must be whole blocks; Aes128CbcEncrypt checks this and
  // Aes128CbcDecrypt trims to it.
  EVP_CIPHER_CTX_set_padding(c.ctx, 0);
  // One spare block of room; with padding off the output equals the input size and is trimmed to
  // it below.
  output->resize(input.size() + 16);
  int written = 0, final_written = 0;
  if (EVP_CipherUpdate(c.ctx, reinterpret_cast<unsigned char*>(output->data()), &written,
                       reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1)
    return false;
  if (EVP_CipherFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(output->data()) + written,
                         &final_written) != 1)
    return false;
  output->resize(static_cast<size_t>(written + final_written));
  return true;
}

// One zlib stream per thread, reset between uses. A fresh deflate stream allocates and clears
// about 256 KiB, and freeing it lets the allocator hand the pages back to the kernel; doing that
// for every event cost more than the compression itself (on a virtual machine each return stalls
// every core). A reset stream compresses exactly as a fresh one with the same settings.
class ThreadStream {
 public:
  explicit ThreadStream(bool deflating) : deflating_(deflating) {}
  ~ThreadStream() { Close(); }
  // The stream ready for a new input, or nullptr when zlib cannot set one up.
  z_stream* Acquire() {
    // A reset reuses the existing allocation; a failed reset falls through to a full
    // re-initialisation.
    if (ready_) {
      if ((deflating_ ? deflateReset(&stream_) : inflateReset(&stream_)) == Z_OK) return &stream_;
      Close();
    }
    // Zeroing leaves zalloc, zfree and opaque null, so zlib uses its default allocator.
    stream_ = z_stream{};
    // Window bits 31 are 15 plus 16: a 32 KiB window with a gzip header and trailer rather than
    // zlib's; memLevel 8.
    const int rc = deflating_ ? deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8,
                                             Z_DEFAULT_STRATEGY)
                              : inflateInit2(&stream_, 31);
    ready_ = rc == Z_OK;
    return ready_ ? &stream_ : nullptr;
  }

 private:
  void Close() {
    if (!ready_) return;
    if (deflating_) {
      deflateEnd(&stream_);
    } else {
      inflateEnd(&stream_);
    }
    ready_ = false;
  }

  const bool deflating_;
  // Set only while stream_ holds zlib state, so Close and the destructor never end a stream that
  // failed to initialise.
  bool ready_ = false;
  z_stream stream_{};
};

}  // namespace

bool GzipCompress(std::string_view input, std::string* output) {
  // One stream per thread, destroyed at thread exit, so no lock guards it.
  thread_local ThreadStream deflater(/*deflating=*/true);
  z_stream* zs = deflater.Acquire();
  if (zs == nullptr) return false;
  z_stream& stream = *zs;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  output->clear();
  int rc = Z_OK;
  char piece[kPiece];
  // Each round asks deflate to finish; it returns Z_OK while output space ran out and Z_STREAM_END
  // once everything is written, and any other code ends the loop with false.
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(piece);
    stream.avail_out = sizeof piece;
    rc = deflate(&stream, Z_FINISH);
    if (rc == Z_STREAM_ERROR) break;
    output->append(piece, sizeof piece - stream.avail_out);
  }
  return rc == Z_STREAM_END;
}

bool GzipDecompress(std::string_view input, std::string* output, size_t max_output) {
  thread_local ThreadStream inflater(/*deflating=*/false);
  z_stream* zs = inflater.Acquire();
  if (zs == nullptr) return false;
  z_stream& stream = *zs;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  output->clear();
  int rc = Z_OK;
  char piece[kPiece];
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(piece);
    stream.avail_out = sizeof piece;
    rc = inflate(&stream, Z_NO_FLUSH);
    // A buffer, data or memory error stops the loop; the partial output stays but the result is
    // false.
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    output->append(piece, sizeof piece - stream.avail_out);
    // Checked after each piece, so the output may pass max_output by less than one piece before
    // failing with false.
    if (output->size() > max_output) {
      rc = Z_MEM_ERROR;
      break;
    }
    // Z_OK with all input consumed and output room left means the stream needs more input than was
    // given, so it stops at once.
    if (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
      rc = Z_DATA_ERROR;  // the input ended inside the stream
      break;
    }
  }
  return rc == Z_STREAM_END;
}

std::string Pkcs7Pad(std::string_view input) {
  // Pad runs from 1 to 16: 20 bytes gain 12 to make 32, and 32 bytes gain a full block of 16.
  const size_t pad = 16 - input.size() % 16;
  std::string out(input);
  out.append(pad, static_cast<char>(pad));
  return out;
}

bool Pkcs7Unpad(std::string* data) {
  if (data->empty() || data->size() % 16 != 0) return false;
  const size_t pad = static_cast<uint8_t>(data->back());
  if (pad == 0 || pad > 16) return false;
  // Every padding byte must equal the count, or the data is left unchanged and false returned.
  for (size_t i = data->size() - pad; i < data->size(); ++i)
    if (static_cast<uint8_t>((*data)[i]) != pad) return false;
  data->resize(data->size() - pad);
  return true;
}

bool Aes128CbcEncrypt(std::string_view key, std::string_view iv, std::string_view input,
                      std::string* output) {
  if (input.size() % 16 != 0) return false;
  return AesCbc(true, key, iv, input, output);
}

bool Aes128CbcDecrypt(std::string_view key, std::string_view iv, std::string_view input,
                      std::string* output) {
  // A trailing partial block is dropped rather than refused: 35 bytes decrypt as 32. The result
  // still carries PKCS#7 padding for Pkcs7Unpad.
  return AesCbc(false, key, iv, input.substr(0, input.size() - input.size() % 16), output);
}

std::string Base64Encode(std::string_view input) {
  // Four characters per three bytes rounded up, plus one for the NUL that EVP_EncodeBlock writes;
  // 16 bytes reserve 25 and n is 24.
  std::string out(4 * ((input.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(input.data()),
                          static_cast<int>(input.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool Base64Decode(std::string_view input, std::string* output) {
  // Only padded Base64 without line breaks is accepted.
  if (input.size() % 4 != 0) return false;
  // EVP_DecodeBlock yields three bytes per four characters, counting "=" as zero bytes, so the
  // padding is subtracted: "QQ==" gives n 3 and one byte.
  output->assign(3 * (input.size() / 4) + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(output->data()),
                          reinterpret_cast<const unsigned char*>(input.data()),
                          static_cast<int>(input.size()));
  if (n < 0) return false;
  size_t padding = 0;
  if (!input.empty() && input.back() == '=') ++padding;
  if (input.size() > 1 && input[input.size() - 2] == '=') ++padding;
  output->resize(static_cast<size_t>(n) - padding);
  return true;
}

bool RsaPublicEncrypt(std::string_view pem, std::string_view input, std::string* output) {
  // The BIO reads the PEM text in place; it is freed right after parsing because the key no longer
  // needs it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return false;
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return false;
  bool ok = false;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // The first encrypt call, with no output buffer, only reports the maximum length; the second
  // writes and sets the actual length.
  size_t length = 0;
  if (ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_encrypt(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) == 1) {
    output->resize(length);
    ok = EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(output->data()), &length,
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    output->resize(length);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Null on any read or parse failure; otherwise the new object owns the key and frees it in its
// destructor.
std::unique_ptr<RsaPrivateKey> RsaPrivateKey::FromPem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return nullptr;
  return std::unique_ptr<RsaPrivateKey>(new RsaPrivateKey(key));
}

RsaPrivateKey::~RsaPrivateKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

bool RsaPrivateKey::Decrypt(std::string_view input, std::string* output) const {
  // Same two-call pattern as RsaPublicEncrypt; only the context is freed here, since the key
  // belongs to the object.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(key_), nullptr);
  bool ok = false;
  size_t length = 0;
  if (ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_decrypt(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) == 1) {
    output->resize(length);
    ok = EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(output->data()), &length,
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    output->resize(length);
  }
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

SessionKey FallbackSessionKey() { return {kFallbackKey, kFallbackWrapped}; }

SessionKey MakeSessionKey(std::string_view public_pem,
                          const std::function<bool(uint8_t*, size_t)>& random) {
  // Starting from the fallback lets each failure below return it unchanged.
  SessionKey result = FallbackSessionKey();
  uint8_t bytes[8];
  if (!random(bytes, sizeof bytes)) return result;
  char key[17];
  // Eight random bytes print as sixteen uppercase hex characters; the characters themselves, not
  // the bytes, become the AES key, and key[17] leaves room for the NUL.
  std::snprintf(key, sizeof key, "%02X%02X%02X%02X%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2],
                bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
  std::string cipher;
  if (!RsaPublicEncrypt(public_pem, std::string_view(key, 16), &cipher)) return result;
  std::string wrapped = Base64Encode(cipher);
  // A 128-byte ciphertext, from a 1024-bit RSA key, encodes to 4 × 43 = 172 characters; any other
  // size falls back.
  if (wrapped.size() != 172) return result;
  return {std::string(key, 16), std::move(wrapped)};
}

const char* DefaultAnalyticsPublicKeyPem() { return PELORIN_DEFAULT_ANALYTICS_KEY; }

std::string AnalyticsPublicKeyPem() {
  std::optional<std::string> value;
  // Without a current machine the environment is not read and the default key is used; an empty
  // variable counts as unset.
  if (platform::HasCurrent())
    value = platform::Current().EnvironmentVariable("PELORIN_ANALYTICS_KEY");
  return value && !value->empty() ? *value : std::string(DefaultAnalyticsPublicKeyPem());
}

const SessionKey& ProcessSessionKey() {
  // Never destroyed: reporting threads may still encode while the process exits.
  static const SessionKey* key =
      new SessionKey(MakeSessionKey(AnalyticsPublicKeyPem(), [](uint8_t* out, size_t n) {
        // RAND_bytes returns 1 on success; any other value makes MakeSessionKey use the fallback
        // pair.
        return RAND_bytes(out, static_cast<int>(n)) == 1;
      }));
  return *key;
}

}  // namespace lumora
