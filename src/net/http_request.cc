#include "net/http_request.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "net/tls_trust.h"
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

Easy NewEasy() {
  EnsureCurlGlobal();
  Easy easy(curl_easy_init());
  if (easy) ApplyTlsVerification(easy.get());
  return easy;
}

size_t AppendToString(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

struct FileSink {
  platform::File* file;
  uint64_t offset = 0;
};

size_t WriteToFile(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  size_t bytes = size * count;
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
  HttpResult result;
  Easy easy = NewEasy();
  if (!easy) {
    result.error_code = CURLE_FAILED_INIT;
    return result;
  }
  // An empty "Content-Type:" keeps libcurl from adding its form content type, so the request
  // carries none at all.
  curl_slist* raw = nullptr;
  raw = curl_slist_append(raw, "Content-Type:");
  raw = curl_slist_append(raw, fmt::format("Content-Length: {}", body.size()).c_str());
  raw = curl_slist_append(raw, fmt::format("{}: {}", kBusinessHeader, kBusinessId).c_str());
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &AppendToString);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(easy.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  Finish(easy.get(), curl_easy_perform(easy.get()), &result);
  return result;
}

HttpResult HttpGetFile(const std::string& url, const std::string& path) {
  HttpResult result;
  platform::WinError open_error = platform::kErrorSuccess;
  std::unique_ptr<platform::File> file =
      platform::Current().OpenFile(path, platform::OpenMode::kCreateAlways, &open_error);
  if (!file) {
    result.error_code = ErrnoFromWinError(open_error);
    return result;
  }
  Easy easy = NewEasy();
  if (!easy) {
    result.error_code = CURLE_FAILED_INIT;
    return result;
  }
  FileSink sink{file.get()};
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &WriteToFile);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
  CURLcode code = curl_easy_perform(easy.get());
  file.reset();
  Finish(easy.get(), code, &result);
  return result;
}

HttpResult HttpUploadFile(const std::string& url, const std::string& path) {
  HttpResult result;
  std::string contents;
  if (platform::WinError error = platform::Current().ReadFile(path, &contents);
      error != platform::kErrorSuccess) {
    result.error_code = ErrnoFromWinError(error);
    return result;
  }
  Easy easy = NewEasy();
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
  curl_mime_data(part, contents.data(), contents.size());

  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_MIMEPOST, mime.get());
  // The answer is not used; without a writer libcurl would print it on standard output.
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &Discard);
  Finish(easy.get(), curl_easy_perform(easy.get()), &result);
  return result;
}

}  // namespace net
