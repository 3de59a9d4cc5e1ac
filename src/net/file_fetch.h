#pragma once

// One file fetched from the back-end the way every product download is made: a libcurl transfer
// first, and when it fails, the second transport (WinHttpGetFile, whatever carries it on this
// host). The self-update, the installer window's carousel and the install pipeline all go through
// FetchFile, so the order of the two transports, what is left of a failed transfer and when the
// second one is skipped are decided once.
//
// Runs on the calling thread and blocks until the last transfer ended; the callbacks are called on
// that thread (the first transfer's own callbacks excepted).

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "net/http_result.h"
#include "net/win_http_client.h"

namespace net {

struct FileFetchSteps {
  // The libcurl transfer into the file; its answer decides whether the second transport runs
  // (HttpResult::Ok). Unset: HttpGetFile(url, path, max_bytes). A caller with a transfer of its
  // own (the multi-slice downloader) answers its outcome here.
  std::function<HttpResult()> first;
  // Asked once the first transfer failed: true when it was cancelled rather than failed. A cancel
  // must not be undone by starting the second transport.
  std::function<bool()> cancelled;
  // Called once the first transfer failed and was not cancelled, before the second transport
  // starts (the caller's log lines and result codes).
  std::function<void(const HttpResult& first)> on_first_failed;
  // The second transport's 0..100 calls.
  ProgressCallback progress;
  // Both transports end a transfer once more than this many bytes arrived.
  uint64_t max_bytes = std::numeric_limits<uint64_t>::max();
  // Remove what a failed transfer left in the file: before the second transport starts, and again
  // when it failed too (an error page or a partial file is never the file asked for).
  bool discard_failed = false;
};

struct FileFetchResult {
  HttpResult first;
  std::optional<HttpResult> second;  // set when the second transport ran

  // The answer that counts: the second transport's when it ran, otherwise the first's.
  const HttpResult& last() const { return second ? *second : first; }
  bool Ok() const { return last().Ok(); }
};

// GETs `url` into `path` (Windows-form) with the two transports in turn, as `steps` say.
FileFetchResult FetchFile(const std::string& url, const std::string& path,
                          const FileFetchSteps& steps = {});

}  // namespace net
