#pragma once

// The HTTP side of the back-end: the HTTPS port, the plain-HTTP port (same paths) and the admin
// port, each on its own listening thread with a worker pool. The only file that includes the
// HTTP library.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "content.h"
#include "journal.h"
#include "options.h"
#include "state.h"
#include "tls_material.h"
#include "update_signer.h"

namespace httplib {
class Server;
}

namespace backend {

class HttpFront {
 public:
  // The pointers must outlive the front.
  HttpFront(const Options& options, State* state, ContentDir* content, Journal* journal,
            const UpdateSigner* signer, std::string uploads_dir);
  ~HttpFront();

  // Binds every port (so clients can connect as soon as this returns true) and starts serving.
  // On failure returns false with one line in *error.
  bool Start(const TlsFiles& tls, std::string* error);
  // Stops accepting, ends the keep-alive loops and joins the listening threads.
  void Stop();

  int https_port() const { return https_port_; }
  int http_port() const { return http_port_; }
  int admin_port() const { return admin_port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int https_port_ = 0;
  int http_port_ = 0;
  int admin_port_ = 0;
};

}  // namespace backend
