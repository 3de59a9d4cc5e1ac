#include "tls_material.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

namespace backend {
namespace {

namespace fs = std::filesystem;

// Lets unique_ptr free OpenSSL objects with their own free function, chosen at compile time, so no
// deleter is stored with each pointer.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// Reports the oldest queued OpenSSL error and then empties the queue, so a stale error never
// appears in a later message.
std::string OpenSslError(const char* what) {
  char text[256] = "no detail";
  unsigned long code = ERR_get_error();
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return std::string(what) + ": " + text;
}

// EC P-256 keys: quick to make on every fresh state directory, and every TLS client of ours
// accepts them.
KeyPtr NewKey() { return KeyPtr(EVP_EC_gen("P-256")); }

// The context names both issuer and subject so that "hash" and "keyid:always" can derive key
// identifiers. X509_add_ext keeps its own copy, which is why the extension is freed either way.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Draws a random 128-bit serial, so certificates reissued by the same CA are unlikely to share
// one.
bool SetSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // Clearing the top bit also keeps the DER encoding at 16 bytes, with no leading zero byte.
  bytes[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (bn == nullptr) return false;
  bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

constexpr char kServerNames[] = "DNS:localhost,IP:127.0.0.1,IP:::1";

// Validity in seconds from now. An hour of slack before "now" keeps clients with a slightly
// different clock happy.
struct Validity {
  long not_before = -3600;
  // Ten 365-day years come to 315,360,000 seconds, which fits even a 32-bit long.
  long not_after = 10L * 365 * 24 * 3600;
};

// With no issuer the certificate is self-signed: it names itself as issuer and is signed with its
// own key. A failure in any extension or in the signature returns null.
CertPtr MakeCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                 bool is_ca, const char* names = kServerNames, Validity validity = {}) {
  CertPtr cert(X509_new());
  // Version value 2 means X.509 v3, which the extensions below require.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !SetSerial(cert.get())) return nullptr;
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.not_after);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("pelorin-backend"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
            AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (is_ca) {
    ok = ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok =
        ok && AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
        AddExtension(cert.get(), signer, NID_key_usage,
                     "critical,digitalSignature,keyEncipherment") &&
        AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
        AddExtension(cert.get(), signer, NID_subject_alt_name, names);
  }
  if (!ok) return nullptr;
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    return nullptr;
  }
  return cert;
}

// Writes through a temporary file and a rename, so a crash never leaves half a PEM behind.
bool WritePem(const std::string& path, bool secret, const std::function<bool(FILE*)>& write,
              std::string* error) {
  // Removing a leftover temporary file first lets the exclusive "wx" open succeed after an earlier
  // crash.
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  FILE* f = std::fopen(tmp.c_str(), "wx");
  if (f == nullptr) {
    *error = "cannot create " + tmp;
    return false;
  }
  // The mode is narrowed before any key byte is written.
  if (secret) ::fchmod(fileno(f), 0600);
  bool ok = write(f);
  // Flush and fsync still run after a failed write, and any failure leaves the old file in place.
  // The temporary file sits beside `path`, so the rename replaces it in one step.
  ok = (std::fflush(f) == 0) && ok;
  ok = (::fsync(fileno(f)) == 0) && ok;
  std::fclose(f);
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

bool WriteKey(const std::string& path, EVP_PKEY* key, std::string* error) {
  return WritePem(
      path, true,
      [&](FILE* f) {
        // No cipher is given, so the key is stored unencrypted and can be read without a pass
        // phrase.
        return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
      },
      error);
}

KeyPtr ReadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  KeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return key;
}

// Reads only the first certificate in the file; for server.pem that is the leaf, because
// WriteCertChain writes it before the CA.
CertPtr ReadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  CertPtr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return cert;
}

bool WriteCertChain(const std::string& path, X509* cert, X509* ca, std::string* error) {
  return WritePem(
      path, false,
      [&](FILE* f) { return PEM_write_X509(f, cert) == 1 && PEM_write_X509(f, ca) == 1; },
      error);
}

}  // namespace

bool EnsureTlsFiles(const std::string& state_dir, TlsFiles* files, std::string* error) {
  std::error_code ec;
  // A failure here is ignored and shows up later as a write error.
  fs::create_directories(state_dir, ec);
  const std::string ca_cert = state_dir + "/ca.pem";
  const std::string ca_key = state_dir + "/ca.key";
  files->ca_cert = ca_cert;
  files->server_cert = state_dir + "/server.pem";
  files->server_key = state_dir + "/server.key";

  KeyPtr ca_pkey = ReadKey(ca_key);
  CertPtr ca = ReadCert(ca_cert);
  bool new_ca = false;
  // A missing, unreadable or mismatched CA pair is replaced as a whole. The read errors are
  // cleared so that OpenSslError reports only errors from the regeneration.
  if (!ca_pkey || !ca || X509_check_private_key(ca.get(), ca_pkey.get()) != 1) {
    ERR_clear_error();
    ca_pkey = NewKey();
    if (!ca_pkey) {
      *error = OpenSslError("CA key generation failed");
      return false;
    }
    ca = MakeCert(ca_pkey.get(), "pelorin-backend local CA", nullptr, nullptr, true);
    if (!ca) {
      *error = OpenSslError("CA certificate generation failed");
      return false;
    }
    // The key is written before the certificate. If the certificate write fails, the next call
    // finds a mismatched pair and regenerates both.
    if (!WriteKey(ca_key, ca_pkey.get(), error) ||
        !WritePem(
            ca_cert, false, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; }, error)) {
      return false;
    }
    new_ca = true;
  }

  KeyPtr server_pkey = ReadKey(files->server_key);
  CertPtr server = ReadCert(files->server_cert);
  // A new CA always forces a new server pair. Otherwise the pair is kept only if key and
  // certificate match and the signature checks against the current CA key.
  bool server_ok = !new_ca && server_pkey && server &&
                   X509_check_private_key(server.get(), server_pkey.get()) == 1 &&
                   X509_verify(server.get(), ca_pkey.get()) == 1;
  ERR_clear_error();
  if (server_ok) return true;

  server_pkey = NewKey();
  if (!server_pkey) {
    *error = OpenSslError("server key generation failed");
    return false;
  }
  server = MakeCert(server_pkey.get(), "localhost", ca.get(), ca_pkey.get(), false);
  if (!server) {
    *error = OpenSslError("server certificate generation failed");
    return false;
  }
  return WriteKey(files->server_key, server_pkey.get(), error) &&
         WriteCertChain(files->server_cert, server.get(), ca.get(), error);
}

bool MakeFaultyServerCert(const std::string& state_dir, const std::string& kind, TlsFiles* files,
                          std::string* error) {
  // Makes sure the normal material exists, then reads the CA back from disk and signs a fresh key
  // with it.
  if (!EnsureTlsFiles(state_dir, files, error)) return false;
  KeyPtr ca_pkey = ReadKey(state_dir + "/ca.key");
  CertPtr ca = ReadCert(files->ca_cert);
  KeyPtr key = NewKey();
  if (!ca_pkey || !ca || !key) {
    *error = OpenSslError("cannot load the CA or make a key");
    return false;
  }
  CertPtr cert;
  if (kind == "wrong-host") {
    // The only name lies under the .invalid domain, so a client connecting to localhost cannot
    // match it.
    cert = MakeCert(key.get(), "wrong-host.invalid", ca.get(), ca_pkey.get(), false,
                    "DNS:wrong-host.invalid");
  } else if (kind == "expired") {
    // The certificate is valid from two days ago until one day ago, so it is already expired when
    // issued.
    cert = MakeCert(key.get(), "localhost", ca.get(), ca_pkey.get(), false, kServerNames,
                    Validity{-2L * 24 * 3600, -24L * 3600});
  } else {
    *error = "unknown certificate fault " + kind;
    return false;
  }
  if (!cert) {
    *error = OpenSslError("faulty certificate generation failed");
    return false;
  }
  // Separate file names leave the normal server pair untouched, and files->ca_cert still points at
  // the same CA.
  files->server_cert = state_dir + "/server-" + kind + ".pem";
  files->server_key = state_dir + "/server-" + kind + ".key";
  return WriteKey(files->server_key, key.get(), error) &&
         WriteCertChain(files->server_cert, cert.get(), ca.get(), error);
}

}  // namespace backend
