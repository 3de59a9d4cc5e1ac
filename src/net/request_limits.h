#pragma once

// The bounds every request helper of both transports works within, so that a server that accepts
// and never answers, answers a byte at a time, or sends an endless body ends as an ordinary failure
// instead of holding the caller (and the second transport behind it) forever.
//
// One process-wide record; any thread may read or replace it. A helper reads it once when it
// starts, so a change applies to requests started after it.

#include <cstddef>

namespace net {

struct RequestLimits {
  // To reach the server, TLS handshake included.
  int connect_ms = 60000;
  // Longest time the transfer may go without progress: libcurl gives up when less than one byte
  // per second arrived over this time (whole seconds, at least one); the second transport when one
  // send or receive waits this long.
  int stall_ms = 30000;
  // Largest answer kept in memory for a caller that parses it (JSON answers).
  size_t max_body = 8u << 20;
  // Largest answer written into a file (libcurl), or held in memory before writing it into a file
  // (the second transport).
  size_t max_file_body = 1u << 30;
};

RequestLimits GetRequestLimits();
void SetRequestLimits(const RequestLimits& limits);

}  // namespace net
