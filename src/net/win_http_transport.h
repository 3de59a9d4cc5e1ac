#pragma once

// Between the second transport's request model (win_http_client.cc: attempts, proxy discovery,
// decoding) and the library that moves the bytes: cpp-httplib in the Linux build
// (win_http_transport_httplib.cc), WinHTTP itself in the Windows build
// (win_http_transport_winhttp.cc). Each defines WinHttpClient::Send.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/url.h"
#include "net/win_http_client.h"

namespace net {

// Request headers in the order they were set, one value per name (names compare without case).
using RequestHeaders = std::vector<std::pair<std::string, std::string>>;

// Replaces any header of the same name.
void SetHeader(RequestHeaders* headers, std::string name, std::string value);

// Adds the "Name: value" lines of a CR LF separated block; false when a line is not a header
// (the others are still added).
bool ParseHeaderBlock(std::string_view block, RequestHeaders* headers);

// One attempt's state: what is sent, and what came back so far.
struct WinHttpClient::Exchange {
  UrlParts url;
  RequestHeaders headers;
  bool headers_received = false;
  int status = -1;
  std::string raw_headers;  // the status line and headers, CR LF separated
  uint64_t received = 0;    // body bytes kept
  bool too_large = false;   // the body passed the client's cap
};

}  // namespace net
