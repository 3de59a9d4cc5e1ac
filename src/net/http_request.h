#pragma once

// Blocking request helpers on libcurl. Each call owns its handle and runs on the calling thread;
// any thread may call them. None of them logs (callers do), follows redirects or sets a proxy
// (libcurl's environment proxies apply). Each works within the process's RequestLimits
// (request_limits.h): a connect time-out and a low-speed limit, so a silent server ends as
// CURLE_OPERATION_TIMEDOUT. Only http and https URLs are fetched, and a redirect could never lead
// from HTTPS to plain HTTP. Certificates and host names are verified against the system's CAs and
// PELORIN_CA_FILE (tls_trust.h).

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_result.h"

namespace net {

// The business header every back-end request carries.
inline constexpr std::string_view kBusinessHeader = "Ruz-Access-Businessid";
inline constexpr std::string_view kBusinessId = "pc_qrv";

// POSTs `body` with no Content-Type at all, its exact Content-Length and the business header.
// The answer's bytes are in `body`. An answer longer than RequestLimits::max_body ends the
// transfer with CURLE_WRITE_ERROR; after any transfer error `body` is empty.
HttpResult HttpPostJson(const std::string& url, std::string_view body);

// POSTs `body` with exactly the given header lines ("Name: value", in order; "Name:" removes a
// header libcurl would add). Answers, limits and errors as HttpPostJson.
HttpResult HttpPost(const std::string& url, std::string_view body,
                    const std::vector<std::string>& header_lines);

// GETs `url` into `path` (Windows-form), created or truncated first. When it cannot be created,
// nothing is sent and `error_code` is the C runtime errno of the failure. The file keeps whatever
// arrived, also for an error status or a broken transfer. `body` stays empty. An answer longer
// than RequestLimits::max_file_body, or than `max_bytes` when that is smaller, ends the transfer
// (CURLE_FILESIZE_EXCEEDED for a declared length, CURLE_WRITE_ERROR otherwise) as the bytes
// arrive.
HttpResult HttpGetFile(const std::string& url, const std::string& path,
                       uint64_t max_bytes = std::numeric_limits<uint64_t>::max());

// POSTs the whole file at `path` as a multipart form: the fields "cache-control:" = "no-cache" and
// "content-type:" = "multipart/form-data" (form fields whose names end in a colon, not headers),
// then the file part "file" named "data". The file is read piece by piece as it is sent, so its
// size does not weigh on memory; a file that shrinks during the upload ends it with
// CURLE_ABORTED_BY_CALLBACK. The answer's body is discarded. A file that cannot be opened sends
// nothing and answers its errno, as HttpGetFile does.
HttpResult HttpUploadFile(const std::string& url, const std::string& path);

// The C runtime errno that a failed file open reports for a Windows error (the CRT's mapping).
int ErrnoFromWinError(uint32_t error);

}  // namespace net
