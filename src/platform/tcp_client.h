#pragma once

// A blocking IPv4 TCP client connection with bounded waits, the Winsock subset the analytics
// uploader needs: resolve, connect with a time-out, send all, half-close, receive until the peer
// closes. One object per connection, used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class TcpConnection {
 public:
  TcpConnection() = default;
  ~TcpConnection();  // closes the socket
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // The first IPv4 address of `host` in network byte order; 0 (0.0.0.0) when resolution fails.
  static uint32_t ResolveIpv4(const std::string& host);

  // Creates the socket (send and receive buffers of `buffer_bytes`, the receive time-out set),
  // and connects to `address`:`port`, waiting at most `connect_timeout`. False with the system
  // error in *error when the connection is not established in time; the socket is then closed.
  bool Connect(uint32_t address, uint16_t port, std::chrono::milliseconds connect_timeout,
               std::chrono::milliseconds receive_timeout, int buffer_bytes, int* error);
  // Sends every byte, repeating partial sends. False with the system error on the first failure.
  bool SendAll(std::string_view data, int* error);
  // Shuts the sending side down so the peer sees the end of the request.
  void ShutdownSend();
  // Receives in `piece`-byte reads, appending to *reply (never beyond `max_bytes` in total),
  // until the peer closes (true). A receive error, the receive time-out or a reply longer than
  // `max_bytes` give false with the system error (ETIMEDOUT-like codes for the time-out, EMSGSIZE
  // for the cap); *reply keeps what arrived.
  bool ReceiveUntilClosed(std::string* reply, size_t piece, size_t max_bytes, int* error);
  void Close();

 private:
  // The socket: a descriptor on Linux, a SOCKET on Windows; -1 when closed.
  std::intptr_t fd_ = -1;
};

}  // namespace platform
