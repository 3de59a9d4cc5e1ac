// The analytics TCP client over Winsock.

#include "platform/windows/win_util.h"  // first: windows.h before any system header

#include <ws2tcpip.h>

#include <mutex>

#include "platform/tcp_client.h"

namespace platform {
namespace {

// fd_ keeps the SOCKET as an integer, with -1 meaning no socket.
SOCKET AsSocket(std::intptr_t fd) { return static_cast<SOCKET>(fd); }

// Winsock is started once per process and left running: sockets may live until exit.
bool StartWinsock() {
  // call_once runs WSAStartup once even when threads race here. A failure is remembered and never
  // retried.
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return started;
}

}  // namespace

TcpConnection::~TcpConnection() { Close(); }

// Returns the first IPv4 address in network byte order, ready for sin_addr. Any failure gives 0.
uint32_t TcpConnection::ResolveIpv4(const std::string& host) {
  if (!StartWinsock()) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return 0;
  const uint32_t address = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(result);
  return address;
}

bool TcpConnection::Connect(uint32_t address, uint16_t port,
                            std::chrono::milliseconds connect_timeout,
                            std::chrono::milliseconds receive_timeout, int buffer_bytes,
                            int* error) {
  // Drops any socket still open from an earlier call, so one object can connect again.
  Close();
  if (!StartWinsock()) {
    *error = WSASYSNOTREADY;
    return false;
  }
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    *error = WSAGetLastError();
    return false;
  }
  fd_ = static_cast<std::intptr_t>(s);
  ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&buffer_bytes),
               sizeof buffer_bytes);
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&buffer_bytes),
               sizeof buffer_bytes);
  // Winsock takes SO_RCVTIMEO as a DWORD of milliseconds, and recv then fails with a timeout error
  // when nothing arrives in time.
  const DWORD receive_ms = static_cast<DWORD>(receive_timeout.count());
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&receive_ms),
               sizeof receive_ms);

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = address;
  // Non-blocking mode makes connect return WSAEWOULDBLOCK at once, so select below can bound the
  // wait by connect_timeout.
  u_long non_blocking = 1;
  ::ioctlsocket(s, FIONBIO, &non_blocking);
  int rc = ::connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  const int connect_error = rc == 0 ? 0 : WSAGetLastError();
  if (rc != 0 && connect_error != WSAEWOULDBLOCK) {
    *error = connect_error;
    Close();
    return false;
  }
  if (rc != 0) {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    // For example, 2500 ms becomes {2, 500000}: 2 seconds and 500000 microseconds.
    timeval tv{static_cast<long>(connect_timeout.count() / 1000),
               static_cast<long>((connect_timeout.count() % 1000) * 1000)};
    // Winsock ignores the first argument. A failed attempt is reported through the failed (except)
    // set.
    rc = ::select(0, nullptr, &writable, &failed, &tv);
    int so_error = 0;
    int length = sizeof so_error;
    if (rc > 0) ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &length);
    if (rc <= 0 || so_error != 0 || FD_ISSET(s, &failed)) {
      *error = rc == 0 ? WSAETIMEDOUT : (rc < 0 ? WSAGetLastError() : so_error);
      // Covers a socket flagged in the failed set whose SO_ERROR still reads 0.
      if (*error == 0) *error = WSAECONNREFUSED;
      Close();
      return false;
    }
  }
  // Back to blocking, so SendAll and ReceiveUntilClosed wait, with receives bounded by the receive
  // timeout.
  non_blocking = 0;
  ::ioctlsocket(s, FIONBIO, &non_blocking);
  return true;
}

bool TcpConnection::SendAll(std::string_view data, int* error) {
  size_t off = 0;
  while (off < data.size()) {
    const size_t left = data.size() - off;
    // send takes an int length, so at most 1 GiB goes per call.
    const int chunk = left > (1u << 30) ? (1 << 30) : static_cast<int>(left);
    const int n = ::send(AsSocket(fd_), data.data() + off, chunk, 0);
    if (n <= 0) {
      *error = n < 0 ? WSAGetLastError() : WSAECONNRESET;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

void TcpConnection::ShutdownSend() {
  if (fd_ >= 0) ::shutdown(AsSocket(fd_), SD_SEND);
}

// Appends until the peer closes, reading at most piece bytes per call. Data already appended stays
// in reply when it fails.
bool TcpConnection::ReceiveUntilClosed(std::string* reply, size_t piece, size_t max_bytes,
                                       int* error) {
  std::string buffer(piece, '\0');
  for (;;) {
    const int n = ::recv(AsSocket(fd_), buffer.data(), static_cast<int>(piece), 0);
    if (n == 0) return true;
    if (n < 0) {
      *error = WSAGetLastError();
      return false;
    }
    // For example, with max_bytes 1000, 900 already held and 200 received, it fails without
    // appending those 200.
    if (reply->size() + static_cast<size_t>(n) > max_bytes) {
      *error = WSAEMSGSIZE;
      return false;
    }
    reply->append(buffer.data(), static_cast<size_t>(n));
  }
}

// Can be called any number of times; only the first call closes the socket.
void TcpConnection::Close() {
  if (fd_ >= 0) ::closesocket(AsSocket(fd_));
  fd_ = -1;
}

}  // namespace platform
