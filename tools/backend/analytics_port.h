#pragma once

// The analytics port: a plain TCP listener that reads the frames a client sends (16-bit
// big-endian length counting itself and the CR LF trailer, payload, CR LF) and journals each
// frame as soon as it is complete — decoded with the analytics private key when it is an event
// (event code, parameters, log id, seq), raw otherwise. Once the client has shut down its sending
// side it answers as the scenario's "analytics" member says: "reply_hex" bytes when given, else by
// "reply": "accept" (default) or "refuse" (a well-formed reply with result -1) under the event's
// session key, "close" (no answer), "garbage" (a frame that does not decode); "delay_ms" waits
// before answering. Frames that do not decode get no answer.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "journal.h"
#include "report/crypto.h"
#include "state.h"

namespace backend {

class AnalyticsPort {
 public:
  // `private_key` (PEM) decodes the session keys; an unusable key leaves every frame raw.
  AnalyticsPort(State* state, Journal* journal, const std::string& private_key);
  ~AnalyticsPort();

  // Binds and starts accepting. `port` 0 picks a free port. False with *error on failure.
  bool Start(const std::string& host, int port, std::string* error);
  void Stop();
  int port() const { return port_; }

 private:
  void AcceptLoop();
  void Serve(int fd, std::string peer);
  std::string ReplyMode() const;  // the scenario's "analytics"."reply", "accept" by default

  State* state_;
  Journal* journal_;
  std::unique_ptr<lumora::RsaPrivateKey> key_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mutex_;  // guards open_fds_ (one per running connection thread)
  std::condition_variable all_closed_;
  std::vector<int> open_fds_;
};

}  // namespace backend
