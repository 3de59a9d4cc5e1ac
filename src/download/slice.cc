/*
 * Downloads one byte range of a file through a libcurl easy handle on a shared multi handle,
 * staging body bytes in a small memory cache before writing them at their offset in the manager's
 * temporary file. Start configures the handle and asks for what is left of the range. The header
 * callback records Content-Range, and the first body block checks that the answer is the one asked
 * for before any byte lands. OnTransferDone turns libcurl's result into a state, and Stop keeps or
 * drops the received bytes by the save policy.
 */
#include "download/slice.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "download/file_info.h"
#include "download/slice_manager.h"
#include "download/target_file.h"
#include "net/tls_trust.h"
#include "download/transfer_policy.h"
#include "download/verbose.h"

namespace download {
namespace {

// libcurl's own 16 KiB receive buffer means a callback and a recv per 16 KiB; a quarter megabyte
// lets a fast connection hand over large blocks.
constexpr long kReceiveBufferSize = 256 * 1024;

// The most cache one slice gets, whatever its share of disk_cache_size. The kernel copies each
// block written into the page cache; a block that has been sitting in a cache of many megabytes
// is read back from memory, one of half a megabyte is still in the processor's cache. Measured on
// 512 MiB over loopback: 10 MiB caches cost about twice the CPU time of 512 KiB ones (and more
// than curl), with no fewer system calls that matter.
constexpr int64_t kMaxSliceCacheSize = 512 * 1024;

// Only the text side is folded to lower case, so `prefix` must already be lower case;
// "Content-Range:" then matches "content-range:".
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// True for the schemes "http" (4 characters) and "https" (5 characters) in any case, as libcurl
// reports them for the transfer; false when libcurl cannot say.
bool IsHttp(CURL* curl) {
  char* scheme = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_SCHEME, &scheme) != CURLE_OK || scheme == nullptr) {
    return false;
  }
  std::string_view name(scheme);
  return (name.size() == 4 || name.size() == 5) && StartsWithIgnoreCase(name, "http") &&
         (name.size() == 4 || name[4] == 's' || name[4] == 'S');
}

}  // namespace

// `capacity` is the count of bytes already on disk, as restored from an index; a fixed range that
// is already full starts completed, e.g. begin 0, end 99, capacity 100.
Slice::Slice(SliceManager* manager, int32_t index, int64_t begin, int64_t end, int64_t capacity)
    : manager_(manager), index_(index), begin_(begin), end_(end), capacity_(capacity) {
  if (IsComplete()) state_ = kCompleted;
}

Slice::~Slice() { FreeTransfer(); }

// An open-ended slice (end -1) is never complete here; it ends only through OnTransferDone, as
// kEndedOpen.
bool Slice::IsComplete() const { return end_ >= 0 && end_ - begin_ + 1 == received(); }

void Slice::MarkFailed() {
  state_ = kFailed;
  ++failed_times_;
}

// Both pointers are nulled after freeing, so the method can run again, as the destructor does
// after Stop.
void Slice::FreeTransfer() {
  if (header_chunk_ != nullptr) curl_slist_free_all(header_chunk_);
  header_chunk_ = nullptr;
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
  curl_ = nullptr;
}

// Fails with UNKNOWN_ERROR before touching any state when the manager or its options are missing.
Result Slice::Start(CURLM* multi, int64_t cache_size, int64_t max_speed) {
  if (manager_ == nullptr || manager_->options() == nullptr) return Result::UNKNOWN_ERROR;
  const Options& options = *manager_->options();
  // The state is set before any failure path, so an early return leaves kDownloading unless
  // MarkFailed runs, as on the range failure below.
  state_ = kDownloading;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Example: a 4 MiB share becomes 512 KiB; with 100000 bytes left in the range it then becomes
    // 100000.
    cache_size = std::min(cache_size, kMaxSliceCacheSize);
    // A cache larger than what is left of the range would never fill.
    if (end_ >= 0) cache_size = std::min(cache_size, end_ - begin_ + 1 - received());
    cache_.reset();
    cache_size_ = 0;
    if (cache_size > 0) {
      // A failed allocation is not an error: with no cache each body block is written straight to
      // the file.
      cache_.reset(new (std::nothrow) char[static_cast<size_t>(cache_size)]);
      if (cache_ != nullptr) cache_size_ = cache_size;
    }
  }
  curl_ = curl_easy_init();
  if (curl_ == nullptr) {
    Verbose(options, "curl_easy_init failed.\n");
    std::lock_guard<std::mutex> lock(mutex_);
    cache_.reset();
    cache_size_ = 0;
    return Result::INIT_CURL_FAILED;
  }

  // Option failures are only logged; the transfer goes on with libcurl's default for that option.
  auto set = [&](CURLcode code, const char* call) {
    if (code != CURLE_OK) {
      Verbose(options, "%s failed, return: %ld.\n", call, static_cast<long>(code));
    }
  };
  // A redirect URL found by the file-information request takes precedence over the URL the caller
  // gave.
  const std::string& redirect_url = manager_->redirect_url();
  const std::string& url = options.url;
  set(curl_easy_setopt(curl_, CURLOPT_VERBOSE, 0L), "curl_easy_setopt(curl_, CURLOPT_VERBOSE, 0L)");
  set(curl_easy_setopt(curl_, CURLOPT_URL,
                       (redirect_url.length() > 0 ? redirect_url.c_str() : url.c_str())),
      "curl_easy_setopt(curl_, CURLOPT_URL, (redirect_url.length() > 0 ? redirect_url.c_str() : "
      "url.c_str()))");
  if (!options.proxy.empty()) {
    set(curl_easy_setopt(curl_, CURLOPT_PROXY, options.proxy.c_str()),
        "curl_easy_setopt(curl_, CURLOPT_PROXY, slice_manager_->options()->proxy.c_str())");
  }
  set(curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L),
      "curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L)");
  set(curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L),
      "curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L)");
  // The original URL decides: a download asked for over HTTPS never continues over plain HTTP.
  set(ApplyRedirectPolicy(curl_, url), "curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, 10L)");
  // Certificates and host names are verified; the trust store is the system's plus our CA file.
  set(curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L),
      "curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L)");
  set(curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L),
      "curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L)");
  if (manager_->trust() != nullptr) {
    set(manager_->trust()->Install(curl_),
        "curl_easy_setopt(curl_, CURLOPT_SSL_CTX_FUNCTION, OnSslContext)");
  }
  // -1 means no floor was configured; any other value, 0 included, goes to libcurl together with
  // min_speed_duration.
  if (options.min_speed == -1) {
    // Without a configured floor a stalled server still fails the slice, after a while.
    set(curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond),
        "curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L)");
    set(curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, kStallSeconds),
        "curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, 30L)");
  } else {
    set(curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.min_speed)),
        "curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, slice_manager_->options()->min_speed)");
    set(curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(options.min_speed_duration)),
        "curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, "
        "slice_manager_->options()->min_speed_duration)");
  }
  set(curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 1L),
      "curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 1L)");
  // A max_speed of 0 or below leaves the receive rate unlimited.
  if (max_speed > 0) {
    set(curl_easy_setopt(curl_, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(max_speed)),
        "curl_easy_setopt(curl_, CURLOPT_MAX_RECV_SPEED_LARGE, (curl_off_t)max_speed)");
  }
  set(curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 0L),
      "curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 0L)");
  set(curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Slice::OnBody),
      "curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, __SliceWriteBodyCallback)");
  set(curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this),
      "curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this)");
  if (!options.headers.empty()) {
    for (const auto& [name, value] : options.headers) {
      std::string line = name + ": " + value;
      curl_slist* grown = curl_slist_append(header_chunk_, line.c_str());
      // A failed append keeps the list built so far: only that header is left out, the others are
      // still sent.
      if (grown != nullptr) header_chunk_ = grown;
    }
    set(curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, header_chunk_),
        "curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, header_chunk_)");
  }
  // Ours: the owner lookup for finished transfers, the answer check and the receive buffer.
  curl_easy_setopt(curl_, CURLOPT_PRIVATE, this);
  // The header callback captures Content-Range, which the answer check in Write reads.
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Slice::OnHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, kReceiveBufferSize);

  // Asks only for what is not yet on disk: begin 1000 and capacity 300 give a request offset of
  // 1300.
  request_offset_ = begin_ + capacity();
  // The answer state starts over, so the first body block of this transfer is checked again.
  answer_checked_ = false;
  answer_ok_ = false;
  ranges_ignored_ = false;
  content_range_.clear();
  // An open-ended slice cannot name an end, so it resumes from the offset with no upper bound.
  if (end_ < 0) {
    CURLcode code = curl_easy_setopt(curl_, CURLOPT_RESUME_FROM_LARGE,
                                     static_cast<curl_off_t>(request_offset_));
    Verbose(options, "Slice<%d>, Range: %lld-INFINITE.\n", index_,
            static_cast<long long>(request_offset_));
    if (code != CURLE_OK) {
      Verbose(options, "CURLOPT_RESUME_FROM_LARGE failed: %ld(%s).\n", static_cast<long>(code),
              curl_easy_strerror(code));
      // Handle and cache are released, so the slice holds neither after a failed start.
      FreeTransfer();
      std::lock_guard<std::mutex> lock(mutex_);
      cache_.reset();
      cache_size_ = 0;
      return Result::SET_CURL_OPTION_FAILED;
    }
  } else {
    // Two signed 64-bit numbers and a dash take at most 41 characters, so 64 bytes never truncate;
    // e.g. "1300-1999".
    char range[64];
    std::snprintf(range, sizeof(range), "%lld-%lld", static_cast<long long>(request_offset_),
                  static_cast<long long>(end_));
    CURLcode code = curl_easy_setopt(curl_, CURLOPT_RANGE, range);
    Verbose(options, "Slice<%d>, Range: %s.\n", index_, range);
    if (code != CURLE_OK) {
      Verbose(options, "CURLOPT_RANGE failed: %ld(%s).\n", static_cast<long>(code),
              curl_easy_strerror(code));
      FreeTransfer();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        cache_.reset();
        cache_size_ = 0;
      }
      MarkFailed();
      return Result::SET_CURL_OPTION_FAILED;
    }
  }

  // Once added, the transfer makes progress only while the caller drives the multi handle.
  CURLMcode added = curl_multi_add_handle(multi, curl_);
  if (added != CURLM_OK) {
    Verbose(options, "curl_multi_add_handle failed: %ld(%s).\n", static_cast<long>(added),
            curl_multi_strerror(added));
    FreeTransfer();
    std::lock_guard<std::mutex> lock(mutex_);
    cache_.reset();
    cache_size_ = 0;
    return Result::ADD_CURL_HANDLE_FAILED;
  }
  return Result::SUCCESSED;
}

// libcurl aborts the transfer with a write error when the return differs from size * count; a 0
// from Write refuses the data that way.
size_t Slice::OnBody(char* data, size_t size, size_t count, void* self) {
  return static_cast<Slice*>(self)->Write(data, size * count);
}

// Header lines arrive one per call; a status line begins a new response (after a redirect or an
// interim answer), so the Content-Range of an earlier response is cleared.
size_t Slice::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* slice = static_cast<Slice*>(self);
  std::string_view line(data, size * count);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    slice->content_range_.clear();
  } else if (StartsWithIgnoreCase(line, "content-range:")) {
    // Drops the 14-character name with its colon; trailing CR and LF go next, and leading spaces
    // stay in the stored value.
    line.remove_prefix(14);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    slice->content_range_ = std::string(line);
  }
  return size * count;
}

// Example: with file size 500, range 0..499 is whole and 0..249 is not; with an unknown size only
// an open-ended slice from 0 is whole.
bool Slice::IsWholeFile() const {
  int64_t size = manager_->file_size();
  return begin_ == 0 && (end_ < 0 || (size >= 0 && end_ == size - 1));
}

// The text is cut at 255 characters and serves both as the verbose line and as the failure cause,
// with curl_code 0.
void Slice::Reject(long status, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  Verbose(*manager_->options(), "Slice<%d> %s.\n", index_, text);
  manager_->NoteCause(FailureCause{0, status, text});
}

// Runs once per transfer, at the first body block, when the headers of the final response have all
// arrived.
bool Slice::AnswerMatchesRequest() {
  // Only HTTP answers a range with a status; other schemes deliver what was asked.
  if (!IsHttp(curl_)) return true;
  const int64_t file_size = manager_->file_size();
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200) {
    // The whole file, whatever was asked. Only a slice that spans the file can take it, and
    // only from its first byte: bytes kept from an earlier transfer are written over.
    if (!IsWholeFile()) {
      ranges_ignored_ = true;
      Reject(status, "asked for a range and got the whole file (status 200)");
      return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // Only a known length and a known size can disagree; -1 on either side passes.
    if (length >= 0 && file_size >= 0 && length != file_size) {
      Reject(status, "answer is a file of %lld bytes, not %lld", static_cast<long long>(length),
             static_cast<long long>(file_size));
      return false;
    }
    // A resume asked from request_offset_ but got the file from byte 0, so kept bytes are
    // forgotten and writing restarts at begin.
    if (request_offset_ != 0) {
      capacity_.store(0, std::memory_order_relaxed);
      cached_.store(0, std::memory_order_relaxed);
      request_offset_ = 0;
    }
    return true;
  }
  // The values stay -1 unless ParseContentRange reads them; has_range says whether it did.
  int64_t first = -1;
  int64_t last = -1;
  int64_t total = -1;
  bool has_range = ParseContentRange(content_range_, &first, &last, &total);
  if (status == 206 && has_range && total >= 0 && file_size >= 0 && total != file_size) {
    // The server's file is not the one the slices were cut for: never finish short or long.
    Reject(status, "answer is a file of %lld bytes, not %lld", static_cast<long long>(total),
           static_cast<long long>(file_size));
    return false;
  }
  // Example: a request for 1300-1999 needs status 206 and a Content-Range from 1300 to 1999; an
  // open-ended request checks only the first byte.
  bool matches =
      status == 206 && has_range && first == request_offset_ && (end_ < 0 || last == end_);
  if (!matches) {
    Reject(status, "answer does not match its range: status %ld, Content-Range \"%s\"", status,
           content_range_.c_str());
  }
  return matches;
}

// Returning 0 refuses the block, and libcurl then fails the transfer. mutex_ keeps Flush, Stop and
// Discard from running in the middle of a write.
size_t Slice::Write(const char* data, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  TargetFile* file = manager_->target_file();
  if (file == nullptr) return 0;
  // The first body block does the one check per transfer; later blocks reuse its verdict.
  if (!answer_checked_) {
    answer_checked_ = true;
    answer_ok_ = AnswerMatchesRequest();
  }
  if (!answer_ok_) return 0;
  auto size = static_cast<int64_t>(length);
  // Never let bytes land outside the slice's range (or past a known end of file).
  int64_t limit = end_ >= 0 ? end_ - begin_ + 1
                            : (manager_->file_size() >= 0 ? manager_->file_size() - begin_ : -1);
  // Example: end -1, file size 1000 and begin 400 give a limit of 600, so with 550 received a
  // 100-byte block is refused; an unknown size and an open end give -1, no limit.
  if (limit >= 0 && capacity() + cached() + size > limit) return 0;

  if (cache_ != nullptr) {
    // The block fits in the free part of the cache: it is copied, and nothing is written yet.
    if (size <= cache_size() - cached()) {
      std::memcpy(cache_.get() + cached(), data, length);
      cached_.fetch_add(size, std::memory_order_relaxed);
      return length;
    }
    // The cache is written out first to keep file order; if that write is short the block is
    // refused and the cache keeps its bytes.
    if (!WriteCacheLocked()) return 0;
    // A block no larger than the whole cache starts a fresh fill of the cache.
    if (size <= cache_size()) {
      std::memcpy(cache_.get(), data, length);
      cached_.store(size, std::memory_order_relaxed);
      return length;
    }
    // A block larger than the cache goes straight to the file at the next unwritten offset, now
    // that the cache is empty.
    int64_t written = file->WriteAt(begin_ + capacity(), data, size);
    // Capacity grows by what was written even on a short write, so a later request starts at the
    // first byte not on disk.
    capacity_.fetch_add(written, std::memory_order_relaxed);
    if (written < size) {
      Verbose(*manager_->options(), "Warning: only write a part of buffer to file: %lld/%lld.\n",
              static_cast<long long>(written), static_cast<long long>(size));
      return 0;
    }
    return length;
  }
  // Without a cache every block goes straight to the file, and a short write refuses the block.
  int64_t written = file->WriteAt(begin_ + capacity(), data, size);
  capacity_.fetch_add(written, std::memory_order_relaxed);
  return written == size ? length : 0;
}

// An empty cache succeeds at once. capacity_ grows only after a full write, so the next attempt
// writes the same bytes at the same offset.
bool Slice::WriteCacheLocked() {
  int64_t pending = cached();
  if (pending == 0) return true;
  TargetFile* file = manager_->target_file();
  int64_t written = file == nullptr ? 0 : file->WriteAt(begin_ + capacity(), cache_.get(), pending);
  if (written < pending) return false;  // the bytes stay cached: nothing lands out of place
  capacity_.fetch_add(written, std::memory_order_relaxed);
  cached_.store(0, std::memory_order_relaxed);
  return true;
}

// A non-OK code counts a failure. A finished open-ended transfer becomes kEndedOpen because its
// size cannot be checked here; a ranged one completes only if every byte arrived, and otherwise
// counts as a failure.
void Slice::OnTransferDone(CURLcode code) {
  if (code != CURLE_OK) {
    Verbose(*manager_->options(), "Slice<%d> download failed %ld(%s).\n", index_,
            static_cast<long>(code), curl_easy_strerror(code));
    // A refused answer ends as a write error; the refusal already said why.
    if (answer_ok_ || !answer_checked_) {
      manager_->NoteCause(FailureCause{static_cast<int>(code), 0, curl_easy_strerror(code)});
    }
    MarkFailed();
  } else if (end_ < 0) {
    state_ = kEndedOpen;
  } else if (IsComplete()) {
    state_ = kCompleted;
  } else {
    MarkFailed();
  }
}

// The handle leaves the multi before it is freed; a removal error is only logged and the handle is
// freed anyway.
Result Slice::Stop(CURLM* multi) {
  if (curl_ != nullptr && multi != nullptr) {
    CURLMcode removed = curl_multi_remove_handle(multi, curl_);
    if (removed != CURLM_OK) {
      Verbose(*manager_->options(), "curl_multi_remove_handle failed: %ld(%s).\n",
              static_cast<long>(removed), curl_multi_strerror(removed));
    }
  }
  FreeTransfer();

  Result result = Result::SUCCESSED;
  std::lock_guard<std::mutex> lock(mutex_);
  // Save policy 0 drops the bytes of a slice still downloading or failed, 1 drops only failed
  // ones, and any other value keeps all; e.g. under policy 1 a slice stopped while downloading
  // keeps its 300 bytes. Without options the policy is 0.
  int32_t policy = manager_->options() != nullptr ? manager_->options()->slice_save_policy : 0;
  State state = this->state();
  bool discard = (policy == 0 && (state == kDownloading || state == kFailed)) ||
                 (policy == 1 && state == kFailed);
  if (discard) {
    capacity_.store(0, std::memory_order_relaxed);
    cached_.store(0, std::memory_order_relaxed);
  } else if (cached() > 0) {
    int64_t pending = cached();
    TargetFile* file = manager_->target_file();
    int64_t written =
        file == nullptr ? 0 : file->WriteAt(begin_ + capacity(), cache_.get(), pending);
    capacity_.fetch_add(written, std::memory_order_relaxed);
    cached_.store(0, std::memory_order_relaxed);
    if (written < pending) {
      Verbose(*manager_->options(), "Slice[%d] flush to disk failed: %lld/%lld.\n", index_,
              static_cast<long long>(written), static_cast<long long>(pending));
      result = Result::FLUSH_TMP_FILE_FAILED;
    }
  }
  // The cache is freed in every case, so a stopped slice holds no memory until its next Start.
  cache_.reset();
  cache_size_ = 0;
  return result;
}

// Only a fixed range that was complete goes back to waiting so it is fetched again; an open-ended
// slice keeps its state.
void Slice::Discard() {
  std::lock_guard<std::mutex> lock(mutex_);
  capacity_.store(0, std::memory_order_relaxed);
  cached_.store(0, std::memory_order_relaxed);
  if (end_ >= 0 && state() == kCompleted) state_ = kWaiting;
}

bool Slice::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  // With no cache, or nothing in it, there is nothing to write, and the flush succeeds.
  if (cache_ == nullptr) return true;
  int64_t pending = cached();
  if (pending == 0) return true;
  if (WriteCacheLocked()) return true;
  // The line shows 0 written because a short write leaves both the cache and capacity unchanged.
  Verbose(*manager_->options(), "Slice[%d] flush to disk failed: %lld/%lld.\n", index_, 0LL,
          static_cast<long long>(pending));
  return false;
}

}  // namespace download
