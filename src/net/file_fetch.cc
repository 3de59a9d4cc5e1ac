/*
 * Runs a download as a libcurl transfer first and WinHttpGetFile second. The second transport is
 * skipped when the first succeeds or was cancelled. Files left by failed transfers are removed
 * optionally.
 */
#include "net/file_fetch.h"

#include "net/http_request.h"
#include "platform/current_machine.h"

namespace net {
namespace {

void RemoveIfPresent(const std::string& path) {
  platform::Machine& machine = platform::Current();
  // A missing file is detected by its attributes and left alone.
  if (machine.GetAttributes(path) != platform::kInvalidFileAttributes) machine.RemoveFile(path);
}

}  // namespace

FileFetchResult FetchFile(const std::string& url, const std::string& path,
                          const FileFetchSteps& steps) {
  FileFetchResult result;
  result.first = steps.first ? steps.first() : HttpGetFile(url, path, steps.max_bytes);
  if (result.first.Ok()) return result;
  // Cancellation is asked about only after a failure.
  if (steps.cancelled && steps.cancelled()) return result;
  if (steps.on_first_failed) steps.on_first_failed(result.first);
  if (steps.discard_failed) RemoveIfPresent(path);
  result.second = WinHttpGetFile(url, path, steps.progress, steps.max_bytes);
  if (!result.second->Ok() && steps.discard_failed) RemoveIfPresent(path);
  return result;
}

}  // namespace net
