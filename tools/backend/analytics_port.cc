/*
 * Runs the analytics TCP listener. Start binds the socket and starts AcceptLoop on its own thread.
 * AcceptLoop queues each accepted socket in pending_, then either wakes an idle ConnectionThread
 * or starts a detached one. A ConnectionThread takes sockets off the queue and runs Serve on each.
 * Serve journals every complete frame, opening its session key through SessionKeyCache when the
 * private key loaded, and answers once the client ends its sending side. mutex_ guards the queue,
 * the list of open sockets and the thread counts. Stop shuts every socket down and waits on
 * all_closed_ until no socket and no connection thread remain.
 */
#include "analytics_port.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "report/wire_format.h"

namespace backend {
namespace {

// Reading stops once 16 MiB have arrived, about 256 frames of the largest size; whatever is left
// after that is journaled as an incomplete frame.
constexpr size_t kMaxConnectionBytes = 16 << 20;  // a frame is at most 65,535 bytes
// Receive timeout for each recv: a client that stays silent this long ends its connection without
// a reply.
constexpr int kIdleSeconds = 10;

// Turns pairs of hex digits into bytes; an odd trailing digit is ignored, so "0a0" gives one byte.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

// Without a key nothing can be unwrapped. The lookup uses the map's transparent comparator, so a
// string_view is found without building a string.
bool SessionKeyCache::Unwrap(std::string_view wrapped, std::string* session_key) {
  if (key_ == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = opened_.find(wrapped);
    if (it != opened_.end()) {
      *session_key = it->second;
      return true;
    }
  }
  if (!key_->Decrypt(wrapped, session_key)) return false;  // outside the lock: the slow part
  std::lock_guard<std::mutex> lock(mutex_);
  // When the cache is full it is emptied whole rather than trimmed; emplace keeps the entry if
  // another thread stored the same wrapped key in the meantime.
  if (opened_.size() >= kMaxSessionKeys) opened_.clear();
  opened_.emplace(std::string(wrapped), *session_key);
  return true;
}

// key_ is declared before session_keys_, so it is already built when its pointer is handed to the
// cache; if FromPem yields null, the cache refuses every key.
AnalyticsPort::AnalyticsPort(State* state, Journal* journal, const std::string& private_key)
    : state_(state),
      journal_(journal),
      key_(lumora::RsaPrivateKey::FromPem(private_key)),
      session_keys_(key_.get()) {}

AnalyticsPort::~AnalyticsPort() { Stop(); }

bool AnalyticsPort::Start(const std::string& host, int port, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST accepts the host only as a numeric address, with no name lookup; only the first
  // result is bound.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0 || result == nullptr) {
    *error = "analytics port: bad host " + host;
    return false;
  }
  int fd = ::socket(result->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  bool ok =
      fd >= 0 && ::bind(fd, result->ai_addr, result->ai_addrlen) == 0 && ::listen(fd, 64) == 0;
  freeaddrinfo(result);
  if (!ok) {
    if (fd >= 0) ::close(fd);
    *error = "cannot bind the analytics port " + host + ":" + service;
    return false;
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  // With port 0 the kernel picks the port, so the real one is read back from the bound address,
  // from the field that matches its family.
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listen_fd_ = fd;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void AnalyticsPort::Stop() {
  // The exchange makes a second call return at once, such as the destructor's call after an
  // explicit Stop.
  if (stopping_.exchange(true)) return;
  // Shutting down the listening socket makes the blocked accept4 fail, which ends AcceptLoop
  // before the thread is joined.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::unique_lock<std::mutex> lock(mutex_);
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);  // wakes blocked reads
  work_.notify_all();
  // Threads are detached; they drain pending_ (quickly: the sockets are shut down) and report
  // their end here, after which none touches this object.
  all_closed_.wait(lock, [this] { return open_fds_.empty() && threads_ == 0; });
}

std::string AnalyticsPort::ReplyMode() const {
  auto scenario = state_->Scenario();
  if (!scenario->contains("analytics")) return "accept";
  return (*scenario)["analytics"].value("reply", std::string("accept"));
}

void AnalyticsPort::AcceptLoop() {
  while (!stopping_) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      // Interrupted or aborted accepts are retried; any other error ends the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listening socket was shut down
    }
    char host[NI_MAXHOST] = "", serv[NI_MAXSERV] = "";
    getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, serv, sizeof serv,
                NI_NUMERICHOST | NI_NUMERICSERV);
    std::lock_guard<std::mutex> lock(mutex_);
    open_fds_.push_back(fd);
    pending_.emplace_back(fd, std::string(host) + ":" + serv);
    // An idle thread is enough while the queue is no longer than the number of idle threads. With
    // one idle thread, the first queued socket only wakes it; a second queued socket starts a new
    // thread.
    if (pending_.size() <= idle_threads_) {
      work_.notify_one();
    } else {
      // Connection threads are detached; Stop waits for threads_ to reach 0 instead of joining.
      ++threads_;
      std::thread([this] { ConnectionThread(); }).detach();
    }
  }
}

void AnalyticsPort::ConnectionThread() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!pending_.empty()) {
      auto [fd, peer] = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      Serve(fd, std::move(peer));
      lock.lock();
      continue;
    }
    // Queued sockets are drained before stopping_ is checked, so each accepted socket is served
    // and closed.
    if (stopping_) break;
    ++idle_threads_;
    const bool woken = work_.wait_for(lock, std::chrono::seconds(kThreadLingerSeconds),
                                      [this] { return !pending_.empty() || stopping_.load(); });
    --idle_threads_;
    // A wait that times out with no work ends the thread; threads_ is lowered while mutex_ is
    // still held.
    if (!woken) break;
  }
  --threads_;
  all_closed_.notify_all();  // the last use of this object by the thread
}

void AnalyticsPort::Serve(int fd, std::string peer) {
  timeval timeout{kIdleSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string data;
  size_t parsed = 0;
  size_t frames = 0;
  bool bad = false;  // bytes that are no frame: the rest of the connection is journaled raw
  char buffer[65536];
  bool eof = false;
  std::string session_key;  // of the last frame that decoded
  while (data.size() < kMaxConnectionBytes) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) {
      eof = true;
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    data.append(buffer, static_cast<size_t>(n));
    // Journal every complete frame at once, so a client waiting for its reply already finds it.
    while (!bad && data.size() - parsed >= 2) {
      const auto* p = reinterpret_cast<const unsigned char*>(data.data() + parsed);
      // The big-endian length counts the two length bytes and the trailer: a length of 16 means 12
      // payload bytes, with the CR LF at offsets 14 and 15.
      const size_t length = (static_cast<size_t>(p[0]) << 8) | p[1];
      // Below 4 there is no room for the length and the trailer, so the stream is treated as raw
      // from here on.
      if (length < 4) {
        bad = true;
        break;
      }
      if (data.size() - parsed < length) break;
      const bool trailer_ok = p[length - 2] == '\r' && p[length - 1] == '\n';
      if (!trailer_ok) {
        bad = true;
        break;
      }
      nlohmann::json entry = {{"port", "analytics"},
                              {"peer", peer},
                              {"frame_size", length},
                              {"payload_size", length - 4},
                              {"frame_hex", HexEncode(p, length)}};
      lumora::DecodedRequest request;
      std::string why;
      const lumora::SessionKeyUnwrapper unwrap = [this](std::string_view wrapped,
                                                        std::string* out) {
        return session_keys_.Unwrap(wrapped, out);
      };
      // Only a frame that decodes sets session_key, so the reply uses the key of the last frame
      // that did.
      if (key_ && lumora::DecodeRequestFrame(std::string_view(data).substr(parsed, length), unwrap,
                                             &request, &why)) {
        session_key = request.session_key;
        entry["event_code"] = request.event_code;
        entry["log_id"] = request.params.count("log_id") ? request.params["log_id"] : "";
        entry["event_seq"] = request.params.count("seq") ? request.params["seq"] : "";
        entry["event_time"] = request.event_time;
        entry["app_key"] = request.app_key;
        entry["sdk_version"] = request.sdk_version;
        entry["platform"] = request.platform;
        entry["params"] = request.params;
        entry["reply"] = ReplyMode();
      } else {
        entry["decode_error"] = key_ ? why : "no analytics key";
      }
      journal_->Append(std::move(entry));
      parsed += length;
      ++frames;
    }
  }
  // Leftover bytes are journaled raw, as not a frame or as incomplete; a connection with no frame
  // and no leftover bytes gets a "no data" entry.
  if (parsed < data.size()) {
    journal_->Append({{"port", "analytics"},
                      {"peer", peer},
                      {"bytes_hex", HexEncode(data.data() + parsed, data.size() - parsed)},
                      {"error", bad ? "not a frame" : "incomplete frame"}});
  } else if (frames == 0) {
    journal_->Append({{"port", "analytics"}, {"peer", peer}, {"error", "no data"}});
  }
  // A reply is sent only after the client has shut its sending side; a timeout, an error or the
  // size cap ends the connection without one.
  if (eof) {
    auto scenario = state_->Scenario();
    const nlohmann::json analytics =
        scenario->contains("analytics") ? (*scenario)["analytics"] : nlohmann::json::object();
    const int delay_ms = analytics.value("delay_ms", 0);
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    std::string reply;
    const std::string mode = ReplyMode();
    // reply_hex takes precedence over every mode and is sent even without a session key; "close"
    // or an unknown mode sends nothing.
    if (analytics.contains("reply_hex")) {
      reply = FromHex(analytics["reply_hex"].get<std::string>());
    } else if (!session_key.empty() && (mode == "accept" || mode == "refuse")) {
      reply = lumora::EncodeReplyFrame(mode == "refuse" ? -1 : 0, session_key);
    } else if (!session_key.empty() && mode == "garbage") {
      reply = lumora::Frame(std::string("\x0a\x0b not a reply"));
    }
    size_t off = 0;
    while (off < reply.size()) {
      // Partial sends continue from where they stopped; MSG_NOSIGNAL turns a closed peer into an
      // error instead of a SIGPIPE.
      ssize_t n = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  // The socket is removed from open_fds_ and closed under mutex_, so Stop never shuts down a
  // descriptor number that was already closed and reused.
  std::lock_guard<std::mutex> lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
  all_closed_.notify_all();
}

}  // namespace backend
