#pragma once

#include <cstdint>
#include <string>

namespace net {

// What every request helper answers. `http_code` is the status of the last response: 0 when a
// libcurl helper got none, 404 when a WinHTTP-style helper got none. `error_code` is 0 on success;
// otherwise the libcurl result code (libcurl helpers), the C runtime errno of a file that could not
// be created (HttpGetFile), or the Windows error code of the request (WinHTTP-style helpers).
struct HttpResult {
  std::string body;
  int32_t http_code = 0;
  int32_t error_code = 0;

  // The rule every caller applies: no transfer error and a status below 400.
  bool Ok() const { return error_code == 0 && http_code <= 399; }
  // Callers that need an answer also require a body.
  bool OkWithBody() const { return Ok() && !body.empty(); }
};

}  // namespace net
