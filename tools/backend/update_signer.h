#pragma once

// Signs the files the back-end serves, as the publisher signs installer copies: a detached
// RSA-SHA256 (PKCS#1 v1.5) signature of the whole file, raw bytes. The installer starts a
// self-update only when this signature verifies with the publisher's public key.
//
// Thread-safe once loaded: Sign may be called from any worker at once.

#include <memory>
#include <string>

namespace backend {

// The private half of the development update key pair whose public half is the installer's build
// default (PELORIN_DEFAULT_UPDATE_KEY). A deployment gives its own key with --update-key.
extern const char kDevelopmentUpdateKey[];

class UpdateSigner {
 public:
  UpdateSigner();
  ~UpdateSigner();
  UpdateSigner(const UpdateSigner&) = delete;
  UpdateSigner& operator=(const UpdateSigner&) = delete;

  // Loads a PEM RSA private key; false with one line in *error when it is not one.
  bool Load(const std::string& pem, std::string* error);
  // The signature of the file at `host_path`; false with one line in *error when it cannot be
  // read or signed.
  bool Sign(const std::string& host_path, std::string* signature, std::string* error) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

}  // namespace backend
