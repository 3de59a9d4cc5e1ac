// libcurl opened on first use. This file defines every libcurl function the product calls; each
// forwards to the library, which it opens through the machine the first time any of them runs.
// libcurl and the tree of libraries it stands on (TLS, HTTP/2, IDN, Kerberos, LDAP, SSH, RTMP…)
// would otherwise be loaded and relocated at the start of every process, which is most of a run's
// start-up cost when the run never goes on line, and delays the first window of one that does.
//
// It is the shape of a delay-loaded import: callers keep calling curl_* as declared in
// <curl/curl.h>. A function the product starts to call that is missing here fails the link of the
// installer, which links no libcurl of its own; add it to Curl and give it a forwarder below.
//
// curl_global_init is recorded rather than forwarded until the library is open, so that a
// pipeline that initialises libcurl up front but never transfers anything does not open it; the
// recorded calls are replayed, in order, before the first call that needs the library. When the
// library cannot be opened every call fails the way libcurl reports a failed initialisation
// (CURLE_FAILED_INIT, null handles), once logged.

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "common/logger.h"
#include "platform/current_machine.h"

#undef curl_easy_setopt
#undef curl_easy_getinfo

namespace {

struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_global_cleanup) global_cleanup = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_mime_init) mime_init = nullptr;
  decltype(&::curl_mime_addpart) mime_addpart = nullptr;
  decltype(&::curl_mime_name) mime_name = nullptr;
  decltype(&::curl_mime_filename) mime_filename = nullptr;
  decltype(&::curl_mime_data) mime_data = nullptr;
  decltype(&::curl_mime_data_cb) mime_data_cb = nullptr;
  decltype(&::curl_mime_free) mime_free = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_timeout) multi_timeout = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
};

// libcurl's file as the host's loader knows it (its soname on Debian).
constexpr char kCurlLibrary[] = PELORIN_CURL_LIBRARY;
constexpr char kNotLoaded[] = "libcurl could not be loaded";

struct State {
  std::mutex mutex;                 // guards the members below and serialises the opening
  std::vector<long> pending_inits;  // curl_global_init flags not yet replayed
  bool failure_logged = false;
  // Set once, after the pending initialisations ran; read without the lock from then on.
  std::atomic<const Curl*> api{nullptr};
};

// Never destroyed: threads that outlive main may still call into libcurl.
State& GetState() {
  static State* state = new State();
  return *state;
}

const Curl* Open(State& state) {
  platform::WinError error = platform::kErrorSuccess;
  std::string detail;
  std::unique_ptr<platform::Library> library =
      platform::Current().LoadLibrary(kCurlLibrary, &error, &detail);
  if (!library) {
    if (!state.failure_logged) LOG("{} not loaded (error {}): {}", kCurlLibrary, error, detail);
    state.failure_logged = true;
    return nullptr;
  }
  auto curl = std::make_unique<Curl>();
  bool complete = true;
  auto bind = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(library->Symbol(name));
    if (slot == nullptr && !state.failure_logged) LOG("{} has no {}", kCurlLibrary, name);
    complete = complete && slot != nullptr;
  };
  bind(curl->global_init, "curl_global_init");
  bind(curl->global_cleanup, "curl_global_cleanup");
  bind(curl->easy_init, "curl_easy_init");
  bind(curl->easy_setopt, "curl_easy_setopt");
  bind(curl->easy_getinfo, "curl_easy_getinfo");
  bind(curl->easy_perform, "curl_easy_perform");
  bind(curl->easy_reset, "curl_easy_reset");
  bind(curl->easy_cleanup, "curl_easy_cleanup");
  bind(curl->easy_strerror, "curl_easy_strerror");
  bind(curl->slist_append, "curl_slist_append");
  bind(curl->slist_free_all, "curl_slist_free_all");
  bind(curl->mime_init, "curl_mime_init");
  bind(curl->mime_addpart, "curl_mime_addpart");
  bind(curl->mime_name, "curl_mime_name");
  bind(curl->mime_filename, "curl_mime_filename");
  bind(curl->mime_data, "curl_mime_data");
  bind(curl->mime_data_cb, "curl_mime_data_cb");
  bind(curl->mime_free, "curl_mime_free");
  bind(curl->multi_init, "curl_multi_init");
  bind(curl->multi_add_handle, "curl_multi_add_handle");
  bind(curl->multi_remove_handle, "curl_multi_remove_handle");
  bind(curl->multi_perform, "curl_multi_perform");
  bind(curl->multi_poll, "curl_multi_poll");
  bind(curl->multi_wakeup, "curl_multi_wakeup");
  bind(curl->multi_timeout, "curl_multi_timeout");
  bind(curl->multi_info_read, "curl_multi_info_read");
  bind(curl->multi_strerror, "curl_multi_strerror");
  bind(curl->multi_cleanup, "curl_multi_cleanup");
  if (!complete) {
    state.failure_logged = true;
    return nullptr;
  }
  // Handles made by the library live in its code, so it stays loaded for the process.
  library.release();
  return curl.release();
}

// The opened library, or null when it cannot be opened (then the caller fails its call; a later
// call tries again).
const Curl* Api() {
  State& state = GetState();
  if (const Curl* curl = state.api.load(std::memory_order_acquire)) return curl;
  std::lock_guard lock(state.mutex);
  if (const Curl* curl = state.api.load(std::memory_order_relaxed)) return curl;
  const Curl* curl = Open(state);
  if (curl == nullptr) return nullptr;
  for (long flags : state.pending_inits) curl->global_init(flags);
  state.pending_inits.clear();
  state.api.store(curl, std::memory_order_release);
  return curl;
}

// The library when it is already open; null otherwise. The clean-up calls use it: before the
// library is open nothing they could free exists, and they must not open it to free nothing.
const Curl* Loaded() { return GetState().api.load(std::memory_order_acquire); }

}  // namespace

CURLcode curl_global_init(long flags) {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  if (const Curl* curl = state.api.load(std::memory_order_relaxed)) return curl->global_init(flags);
  state.pending_inits.push_back(flags);
  return CURLE_OK;
}

void curl_global_cleanup(void) {
  State& state = GetState();
  std::lock_guard lock(state.mutex);
  if (const Curl* curl = state.api.load(std::memory_order_relaxed)) {
    curl->global_cleanup();
  } else if (!state.pending_inits.empty()) {
    state.pending_inits.pop_back();
  }
}

CURL* curl_easy_init(void) {
  const Curl* curl = Api();
  return curl ? curl->easy_init() : nullptr;
}

// libcurl's header fixes these signatures: the last named parameter is an enum, which clang
// flags for va_start although an int-sized enum reaches va_start unchanged on every target.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
// Every option takes exactly one argument, whose type the option's number range tells (as
// libcurl itself reads it).
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const Curl* curl = Api();
  if (curl == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = curl->easy_setopt(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_OFF_T) {  // object, string, list and function pointers
    result = curl->easy_setopt(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = curl->easy_setopt(handle, option, va_arg(args, curl_off_t));
  } else {
    result = curl->easy_setopt(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

// Every item is read into one pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const Curl* curl = Api();
  if (curl == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return curl->easy_getinfo(handle, info, out);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

CURLcode curl_easy_perform(CURL* handle) {
  const Curl* curl = Api();
  return curl ? curl->easy_perform(handle) : CURLE_FAILED_INIT;
}

void curl_easy_reset(CURL* handle) {
  if (const Curl* curl = Api()) curl->easy_reset(handle);
}

void curl_easy_cleanup(CURL* handle) {
  if (const Curl* curl = Loaded()) curl->easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  const Curl* curl = Api();
  return curl ? curl->easy_strerror(code) : kNotLoaded;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Curl* curl = Api();
  return curl ? curl->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const Curl* curl = Loaded()) curl->slist_free_all(list);
}

curl_mime* curl_mime_init(CURL* handle) {
  const Curl* curl = Api();
  return curl ? curl->mime_init(handle) : nullptr;
}

curl_mimepart* curl_mime_addpart(curl_mime* mime) {
  const Curl* curl = Api();
  return curl ? curl->mime_addpart(mime) : nullptr;
}

CURLcode curl_mime_name(curl_mimepart* part, const char* name) {
  const Curl* curl = Api();
  return curl ? curl->mime_name(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_filename(curl_mimepart* part, const char* name) {
  const Curl* curl = Api();
  return curl ? curl->mime_filename(part, name) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t size) {
  const Curl* curl = Api();
  return curl ? curl->mime_data(part, data, size) : CURLE_FAILED_INIT;
}

CURLcode curl_mime_data_cb(curl_mimepart* part, curl_off_t size, curl_read_callback read,
                           curl_seek_callback seek, curl_free_callback free, void* arg) {
  const Curl* curl = Api();
  return curl ? curl->mime_data_cb(part, size, read, seek, free, arg) : CURLE_FAILED_INIT;
}

void curl_mime_free(curl_mime* mime) {
  if (const Curl* curl = Loaded()) curl->mime_free(mime);
}

CURLM* curl_multi_init(void) {
  const Curl* curl = Api();
  return curl ? curl->multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  const Curl* curl = Api();
  return curl ? curl->multi_add_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  const Curl* curl = Api();
  return curl ? curl->multi_remove_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const Curl* curl = Api();
  return curl ? curl->multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extra_count,
                          int timeout_ms, int* ready) {
  const Curl* curl = Api();
  return curl ? curl->multi_poll(multi, extra, extra_count, timeout_ms, ready) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  const Curl* curl = Api();
  return curl ? curl->multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_timeout(CURLM* multi, long* timeout_ms) {
  const Curl* curl = Api();
  return curl ? curl->multi_timeout(multi, timeout_ms) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  const Curl* curl = Api();
  return curl ? curl->multi_info_read(multi, queued) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  const Curl* curl = Api();
  return curl ? curl->multi_strerror(code) : kNotLoaded;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const Curl* curl = Loaded();
  return curl ? curl->multi_cleanup(multi) : CURLM_BAD_HANDLE;
}
