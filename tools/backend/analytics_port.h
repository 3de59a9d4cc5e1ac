#pragma once

// The analytics port: a plain TCP listener that reads the frames a client sends (16-bit
// big-endian length counting itself and the CR LF trailer, payload, CR LF), journals each raw
// frame as soon as it is complete, and, once the client has shut down its sending side, answers
// with the scenario's reply bytes (none by default: an empty reply) and closes.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "journal.h"
#include "state.h"

namespace backend {

class AnalyticsPort {
 public:
  AnalyticsPort(State* state, Journal* journal) : state_(state), journal_(journal) {}
  ~AnalyticsPort();

  // Binds and starts accepting. `port` 0 picks a free port. False with *error on failure.
  bool Start(const std::string& host, int port, std::string* error);
  void Stop();
  int port() const { return port_; }

 private:
  void AcceptLoop();
  void Serve(int fd, std::string peer);

  State* state_;
  Journal* journal_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mutex_;  // guards open_fds_ (one per running connection thread)
  std::condition_variable all_closed_;
  std::vector<int> open_fds_;
};

}  // namespace backend
