#pragma once

// The CA and server certificate of the local back-end, made with OpenSSL on first start and kept
// in the state directory so that clients can keep trusting the same CA across restarts.

#include <string>

namespace backend {

struct TlsFiles {
  std::string ca_cert;      // PEM, what clients trust
  std::string server_cert;  // PEM, the server certificate followed by the CA
  std::string server_key;   // PEM, unencrypted, mode 0600
};

// Returns the files under `state_dir` ("ca.pem", "ca.key", "server.pem", "server.key"), creating
// any that are missing: a new CA when the CA is missing, and a new server certificate (for
// 127.0.0.1, ::1 and localhost, signed by the CA) when it or its key is missing or the CA was new.
// Files are written under a temporary name and renamed. On failure returns false with one line
// in *error; files already in place are left alone.
bool EnsureTlsFiles(const std::string& state_dir, TlsFiles* files, std::string* error);

// As EnsureTlsFiles, then a new server certificate signed by the same CA that a client must
// refuse: `kind` "wrong-host" names only wrong-host.invalid, "expired" names the usual hosts but
// its validity ended a day ago. Written (and named in *files) as server-<kind>.pem and .key.
bool MakeFaultyServerCert(const std::string& state_dir, const std::string& kind, TlsFiles* files,
                          std::string* error);

}  // namespace backend
