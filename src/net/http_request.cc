#include "net/http_request.h"

#include "net/curl.h"
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "net/request_limits.h"
#include "net/tls_trust.h"
#include "net/url.h"
#include "platform/current_machine.h"

namespace net {
namespace {

void EnsureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// A handle for `url` with verification on and the process's request limits.
Easy NewEasy(const std::string& url) {
  EnsureCurlGlobal();
  Easy easy(curl_easy_init());
  if (!easy) return easy;
  CURL* e = easy.get();
  ApplyTlsVerification(e);
  const RequestLimits limits = GetRequestLimits();
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);  // time-outs from any thread, no SIGALRM
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_ms));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, limits.stall_ms / 1000L));
  // Only the web, and never from HTTPS down to plain HTTP should a redirect ever be followed.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  std::optional<UrlParts> parts = CrackUrl(url);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, parts && !parts->https ? "http,https" : "https");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  return easy;
}

// An answer kept in memory, up to `max` bytes.
struct BodySink {
  std::string* body;
  size_t max;
  bool too_large = false;
};

// Returning less than it was given makes libcurl stop with CURLE_WRITE_ERROR; an exception must
// not cross libcurl's C frames.
size_t AppendToBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t bytes = size * count;
  if (bytes > sink->max - std::min(sink->max, sink->body->size())) {
    sink->too_large = true;
    return 0;
  }
  try {
    sink->body->append(data, bytes);
  } catch (const std::exception&) {
    return 0;
  }
  return bytes;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

struct FileSink {
  platform::File* file;
  uint64_t limit;  // largest file written; a longer answer ends the transfer
  uint64_t offset = 0;
};

size_t WriteToFile(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  size_t bytes = size * count;
  if (bytes > sink->limit - sink->offset) return 0;
  if (sink->file->WriteAt(sink->offset, data, bytes) != platform::kErrorSuccess) return 0;
  sink->offset += bytes;
  return bytes;
}

void Finish(CURL* easy, CURLcode code, HttpResult* result) {
  result->error_code = static_cast<int32_t>(code);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  result->http_code = static_cast<int32_t>(status);
}

// The file part of an upload, read as libcurl asks for it.
struct UploadSource {
  std::unique_ptr<platform::File> file;
  uint64_t size = 0;
  uint64_t offset = 0;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* arg) {
  auto* source = static_cast<UploadSource*>(arg);
  const uint64_t left = source->size - std::min(source->offset, source->size);
  const size_t want = static_cast<size_t>(std::min<uint64_t>(left, size * count));
  if (want == 0) return 0;
  size_t read = 0;
  // A file that shrank under us cannot keep the promised length: end the transfer as an error.
  if (source->file->ReadAt(source->offset, buffer, want, &read) != platform::kErrorSuccess ||
      read == 0) {
    return CURL_READFUNC_ABORT;
  }
  source->offset += read;
  return read;
}

int SeekUpload(void* arg, curl_off_t offset, int origin) {
  auto* source = static_cast<UploadSource*>(arg);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  source->offset = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

}  // namespace

int ErrnoFromWinError(uint32_t error) {
  switch (error) {
    case platform::kErrorFileNotFound:
    case platform::kErrorPathNotFound:
    case platform::kErrorInvalidName:
    case platform::kErrorBadPathname:
    case platform::kErrorFilenameExcedRange:
      return ENOENT;
    case platform::kErrorAccessDenied:
    case platform::kErrorSharingViolation:
    case platform::kErrorWriteProtect:
    case platform::kErrorDirectory:
      return EACCES;
    case platform::kErrorInvalidHandle:
      return EBADF;
    case platform::kErrorNotEnoughMemory:
      return ENOMEM;
    case platform::kErrorFileExists:
    case platform::kErrorAlreadyExists:
      return EEXIST;
    case platform::kErrorDiskFull:
      return ENOSPC;
    default:
      return EINVAL;
  }
}

HttpResult HttpPostJson(const std::string& url, std::string_view body) {
  // An empty "Content-Type:" keeps libcurl from adding its form content type, so the request
  // carries none at all.
  return HttpPost(url, body,
                  {"Content-Type:", fmt::format("Content-Length: {}", body.size()),
                   fmt::format("{}: {}", kBusinessHeader, kBusinessId)});
}

HttpResult HttpPost(const std::string& url, std::string_view body,
                    const std::vector<std::string>& header_lines) {
  HttpResult result;
  Easy easy = NewEasy(url);
  if (!easy) {
    result.error_code = CURLE_FAILED_INIT;
    return result;
  }
  curl_slist* raw = nullptr;
  for (const std::string& line : header_lines) raw = curl_slist_append(raw, line.c_str());
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  BodySink sink{&result.body, GetRequestLimits().max_body};
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &AppendToBody);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  Finish(easy.get(), curl_easy_perform(easy.get()), &result);
  // Half an answer is no answer: nothing of it is handed on.
  if (result.error_code != 0) result.body.clear();
  return result;
}

HttpResult HttpGetFile(const std::string& url, const std::string& path, uint64_t max_bytes) {
  HttpResult result;
  platform::WinError open_error = platform::kErrorSuccess;
  std::unique_ptr<platform::File> file =
      platform::Current().OpenFile(path, platform::OpenMode::kCreateAlways, &open_error);
  if (!file) {
    result.error_code = ErrnoFromWinError(open_error);
    return result;
  }
  Easy easy = NewEasy(url);
  if (!easy) {
    result.error_code = CURLE_FAILED_INIT;
    return result;
  }
  const uint64_t limit = std::min<uint64_t>(GetRequestLimits().max_file_body, max_bytes);
  FileSink sink{file.get(), limit};
  // A declared length above the limit is refused before the body; an undeclared one is cut off.
  curl_easy_setopt(easy.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &WriteToFile);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
  CURLcode code = curl_easy_perform(easy.get());
  file.reset();
  Finish(easy.get(), code, &result);
  return result;
}

HttpResult HttpUploadFile(const std::string& url, const std::string& path) {
  HttpResult result;
  platform::WinError error = platform::kErrorSuccess;
  UploadSource source;
  source.file = platform::Current().OpenFile(path, platform::OpenMode::kRead, &error);
  if (source.file && (error = source.file->Size(&source.size)) != platform::kErrorSuccess) {
    source.file.reset();
  }
  if (!source.file) {
    result.error_code = ErrnoFromWinError(error);
    return result;
  }
  Easy easy = NewEasy(url);
  if (!easy) {
    result.error_code = CURLE_FAILED_INIT;
    return result;
  }
  std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(easy.get()));
  curl_mimepart* part = curl_mime_addpart(mime.get());
  curl_mime_name(part, "cache-control:");
  curl_mime_data(part, "no-cache", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(mime.get());
  curl_mime_name(part, "content-type:");
  curl_mime_data(part, "multipart/form-data", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(mime.get());
  curl_mime_name(part, "file");
  curl_mime_filename(part, "data");
  // Read from the file as libcurl sends, so a large archive never sits in memory whole. The size
  // is fixed when the upload starts; the Content-Length promises exactly that many bytes.
  curl_mime_data_cb(part, static_cast<curl_off_t>(source.size), &ReadUpload, &SeekUpload, nullptr,
                    &source);

  curl_easy_setopt(easy.get(), CURLOPT_MIMEPOST, mime.get());
  // The answer is not used; without a writer libcurl would print it on standard output.
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &Discard);
  Finish(easy.get(), curl_easy_perform(easy.get()), &result);
  return result;
}

}  // namespace net
