/*
 * Wraps one blocking IPv4 TCP socket held in fd_, where -1 means closed. Connect opens it with a
 * bounded connect wait, SendAll writes a whole request, ShutdownSend ends the sending side, and
 * ReceiveUntilClosed collects the reply until the peer closes. Every method besides Connect
 * expects a connected fd_.
 */
#include "platform/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

TcpConnection::~TcpConnection() { Close(); }

uint32_t TcpConnection::ResolveIpv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  // Answers 0 when resolution fails; otherwise the first address found, in network byte order.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return 0;
  uint32_t address = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(result);
  return address;
}

bool TcpConnection::Connect(uint32_t address, uint16_t port,
                            std::chrono::milliseconds connect_timeout,
                            std::chrono::milliseconds receive_timeout, int buffer_bytes,
                            int* error) {
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    *error = errno;
    return false;
  }
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  // Splits milliseconds into seconds and microseconds: 1500 ms gives {1, 500000}.
  timeval tv{static_cast<time_t>(receive_timeout.count() / 1000),
             static_cast<suseconds_t>((receive_timeout.count() % 1000) * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = address;
  // The socket is non-blocking only for connect, so that poll can bound the wait; the old flags
  // come back right after, so later I/O blocks.
  const int flags = ::fcntl(fd_, F_GETFL, 0);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  // errno is saved because the fcntl call that follows may overwrite it.
  const int connect_errno = errno;
  ::fcntl(fd_, F_SETFL, flags);
  if (rc == 0) return true;
  if (connect_errno != EINPROGRESS) {
    *error = connect_errno;
    Close();
    return false;
  }
  pollfd p{static_cast<int>(fd_), POLLOUT, 0};  // a socket() result: an int on this host
  rc = ::poll(&p, 1, static_cast<int>(connect_timeout.count()));
  int so_error = 0;
  socklen_t length = sizeof so_error;
  if (rc == 1) ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &length);
  if (rc != 1 || so_error != 0) {
    *error = rc == 0 ? ETIMEDOUT : (rc < 0 ? errno : so_error);
    Close();
    return false;
  }
  return true;
}

bool TcpConnection::SendAll(std::string_view data, int* error) {
  size_t off = 0;
  while (off < data.size()) {
    // With MSG_NOSIGNAL, a closed peer gives EPIPE instead of a SIGPIPE; a partial send moves off
    // forward.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = n < 0 ? errno : EPIPE;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

void TcpConnection::ShutdownSend() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool TcpConnection::ReceiveUntilClosed(std::string* reply, size_t piece, size_t max_bytes,
                                       int* error) {
  std::string buffer(piece, '\0');
  for (;;) {
    ssize_t n = ::recv(fd_, buffer.data(), piece, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = errno;
      return false;
    }
    // Bytes already in reply count too: with max_bytes 1000, a reply of 900 and n = 200, it fails
    // and reply keeps its 900 bytes.
    if (reply->size() + static_cast<size_t>(n) > max_bytes) {
      *error = EMSGSIZE;
      return false;
    }
    reply->append(buffer.data(), static_cast<size_t>(n));
  }
}

void TcpConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting fd_ makes Close safe to repeat, which Connect and the destructor rely on.
  fd_ = -1;
}

}  // namespace platform
