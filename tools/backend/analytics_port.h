#pragma once

// The analytics port: a plain TCP listener that reads the frames a client sends (16-bit
// big-endian length counting itself and the CR LF trailer, payload, CR LF) and journals each
// frame as soon as it is complete — decoded with the analytics private key when it is an event
// (event code, parameters, log id, seq), raw otherwise. Once the client has shut down its sending
// side it answers as the scenario's "analytics" member says: "reply_hex" bytes when given, else by
// "reply": "accept" (default) or "refuse" (a well-formed reply with result -1) under the event's
// session key, "close" (no answer), "garbage" (a frame that does not decode); "delay_ms" waits
// before answering. Frames that do not decode get no answer.
//
// Cost per frame: the session keys it has opened are kept (by their wrapped bytes, at most
// kMaxSessionKeys, then it starts over), since every frame of one client process carries the same
// wrapped key; and connections are served by threads that stay for kThreadLingerSeconds after
// their last connection and take the next one, instead of a thread started and ended per
// connection (ending a thread returns its stack to the kernel, which stalls every core of a
// virtual machine). A connection never waits for another: when no idle thread is left, a new one
// starts.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "journal.h"
#include "report/crypto.h"
#include "state.h"

namespace backend {

// RSA-wrapped session key → key, as opened before. Thread-safe.
class SessionKeyCache {
 public:
  static constexpr size_t kMaxSessionKeys = 4096;
  explicit SessionKeyCache(const lumora::RsaPrivateKey* key) : key_(key) {}
  // Like RsaPrivateKey::Decrypt; a wrapped key seen before is answered from memory.
  bool Unwrap(std::string_view wrapped, std::string* session_key);

 private:
  const lumora::RsaPrivateKey* key_;  // not owned
  std::mutex mutex_;                  // guards opened_
  std::map<std::string, std::string, std::less<>> opened_;
};

class AnalyticsPort {
 public:
  static constexpr int kThreadLingerSeconds = 10;

  // `private_key` (PEM) decodes the session keys; an unusable key leaves every frame raw.
  AnalyticsPort(State* state, Journal* journal, const std::string& private_key);
  ~AnalyticsPort();

  // Binds and starts accepting. `port` 0 picks a free port. False with *error on failure.
  bool Start(const std::string& host, int port, std::string* error);
  void Stop();
  int port() const { return port_; }

 private:
  void AcceptLoop();
  void ConnectionThread();  // serves queued connections until idle for the linger time
  void Serve(int fd, std::string peer);
  std::string ReplyMode() const;  // the scenario's "analytics"."reply", "accept" by default

  State* state_;
  Journal* journal_;
  std::unique_ptr<lumora::RsaPrivateKey> key_;
  SessionKeyCache session_keys_{nullptr};  // set up with key_ in the constructor
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mutex_;                    // guards open_fds_, pending_, idle_threads_ and threads_
  std::condition_variable all_closed_;  // a connection or a thread ended
  std::condition_variable work_;        // a connection is pending, or the port stops
  std::vector<int> open_fds_;           // accepted and not yet closed
  std::deque<std::pair<int, std::string>> pending_;  // accepted, no thread yet: fd, peer
  size_t idle_threads_ = 0;                          // waiting on work_
  size_t threads_ = 0;                               // connection threads alive
};

}  // namespace backend
