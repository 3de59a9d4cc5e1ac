#include "http_front.h"

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <filesystem>
#include <fstream>

#include "services.h"

namespace backend {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Reads of this size keep a loopback transfer bound by the kernel's copies, not by our calls.
constexpr size_t kChunk = 1 << 20;

// Set by a handler that journaled its request; the logger journals the rest (unrouted paths,
// requests the library refused) and clears it. Handler and logger run on the same thread.
thread_local bool t_journaled = false;

std::map<std::string, std::string> LowerHeaders(const httplib::Headers& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;  // added by the library, not sent by the client
    }
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto [it, inserted] = out.emplace(lower, value);
    if (!inserted) it->second += ", " + value;
  }
  return out;
}

json BaseEntry(const char* port, const httplib::Request& req) {
  json entry;
  entry["port"] = port;
  entry["method"] = req.method;
  entry["path"] = req.path;
  const size_t q = req.target.find('?');
  entry["query"] = q == std::string::npos ? "" : req.target.substr(q + 1);
  json params = json::object();
  for (const auto& [k, v] : req.params) params[k] = v;
  entry["params"] = params;
  entry["headers"] = LowerHeaders(req.headers);
  entry["body_size"] = req.body.size();
  entry["body_md5"] = Md5Hex(req.body.data(), req.body.size());
  return entry;
}

void SleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// One response body being streamed from a file.
struct BodyStream {
  int fd = -1;
  uint64_t first = 0;   // file offset of body byte 0
  uint64_t length = 0;  // body bytes
  FaultRule rule;
  uint64_t sent = 0;
  Clock::time_point start;
  std::vector<char> buffer;
  // The count of GET bodies being sent, while this one is among them (null when not counted).
  std::atomic<int>* in_flight = nullptr;

  ~BodyStream() {
    Done();
    if (fd >= 0) ::close(fd);
  }

  // Leaves the count before the client can see the body end, so a client that starts its next
  // request the moment one ends is never counted twice.
  void Done() {
    if (in_flight != nullptr) in_flight->fetch_sub(1);
    in_flight = nullptr;
  }

  // Sends the next piece of the body from body offset `offset`. False ends the response and
  // closes the connection.
  bool Next(size_t offset, httplib::DataSink& sink) {
    if (!Piece(offset, sink)) {
      Done();
      return false;
    }
    return true;
  }

  bool Piece(size_t offset, httplib::DataSink& sink) {
    if (offset >= length) return false;
    size_t want = static_cast<size_t>(std::min<uint64_t>(length - offset, kChunk));
    if (rule.drop_after) {
      if (sent >= *rule.drop_after) return false;
      want = static_cast<size_t>(std::min<uint64_t>(want, *rule.drop_after - sent));
    }
    if (rule.rate > 0) {
      // Small pieces, each sent when the rate allows it, so the rate holds on any time scale a
      // client measures.
      want = static_cast<size_t>(std::min<uint64_t>(want, std::max<uint64_t>(rule.rate / 20, 1)));
      auto due = start + std::chrono::microseconds(sent * 1000000 / rule.rate);
      std::this_thread::sleep_until(due);
    }
    if (buffer.size() < want) buffer.resize(std::min(kChunk, static_cast<size_t>(length)));
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(first + offset));
    if (n <= 0) return false;
    if (rule.corrupt_at) {
      const uint64_t at = *rule.corrupt_at, from = first + offset;
      if (at >= from && at < from + static_cast<uint64_t>(n)) buffer[at - from] ^= '\xff';
    }
    sent += static_cast<uint64_t>(n);
    if (offset + static_cast<uint64_t>(n) >= length) Done();
    return sink.write(buffer.data(), static_cast<size_t>(n));
  }
};

// Workers for connections: `ready` threads from the start, more while every worker is busy, up to
// `most`. A connection holds its worker for its whole life (keep-alive included), so with a fixed
// pool a handful of slow clients would starve everyone else.
class GrowingPool : public httplib::TaskQueue {
 public:
  GrowingPool(size_t ready, size_t most) : most_(most) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < ready; ++i) StartWorkerLocked();
  }
  ~GrowingPool() override = default;

  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && threads_.size() < most_) StartWorkerLocked();
    cond_.notify_one();
  }

  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      shutdown_ = true;
      threads.swap(threads_);
    }
    cond_.notify_all();
    for (std::thread& t : threads) t.join();
  }

 private:
  void StartWorkerLocked() {
    ++idle_;  // idle from the start, so that the next job does not start one more
    threads_.emplace_back([this] { Work(); });
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cond_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
      if (jobs_.empty()) return;  // shut down
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      --idle_;
      lock.unlock();
      fn();
      lock.lock();
      ++idle_;
    }
  }

  const size_t most_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable cond_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool shutdown_ = false;
};

bool IsUtf8(const std::string& text) {
  try {
    (void)json(text).dump();  // the serialiser is the strictest UTF-8 check at hand
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// Whether a client's remote path may name a file below the upload directory: relative,
// "/"-separated, every component a plain name (no "." or "..", no backslash, colon or control
// character), at most 64 components and 1024 bytes. Anything else could leave the directory.
bool IsSafeRemotePath(const std::string& path) {
  if (path.empty() || path.size() > 1024 || path.front() == '/' || path.back() == '/') return false;
  size_t components = 0;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == ".." || ++components > 64) return false;
    for (unsigned char c : part) {
      if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return false;
    }
    start = end + 1;
  }
  return true;
}

// Writes `data` to `path` through a temporary name, so a reader never sees half an upload and a
// second upload of the same remote path replaces the first whole.
bool SaveUpload(const std::filesystem::path& path, const std::string& data) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return false;
  const std::filesystem::path temporary = path.string() + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out.flush()) return false;
  }
  std::filesystem::rename(temporary, path, ec);
  return !ec;
}

}  // namespace

struct HttpFront::Impl {
  const Options& options;
  State* state;
  ContentDir* content;
  Journal* journal;
  const UpdateSigner* signer;
  std::string uploads_dir;

  std::unique_ptr<httplib::SSLServer> https;
  std::unique_ptr<httplib::Server> http;
  std::unique_ptr<httplib::Server> admin;
  std::vector<std::thread> threads;
  int https_port = 0;
  int http_port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> bodies_in_flight{0};

  Impl(const Options& o, State* s, ContentDir* c, Journal* j, const UpdateSigner* g, std::string u)
      : options(o), state(s), content(c), journal(j), signer(g), uploads_dir(std::move(u)) {}

  BaseUrls Bases(const httplib::Request& req) const {
    std::string host = options.host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    std::string given = req.get_header_value("Host");
    if (!given.empty()) {
      // Keep the name the client used ("localhost" or an address), without its port.
      size_t colon = given.rfind(':');
      size_t bracket = given.rfind(']');
      if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket))
        given.resize(colon);
      host = given;
    }
    return {"https://" + host + ":" + std::to_string(https_port),
            "http://" + host + ":" + std::to_string(http_port)};
  }

  void Configure(httplib::Server& server, int threads_count) {
    const size_t most = static_cast<size_t>(std::max(threads_count, options.max_connections));
    server.new_task_queue = [threads_count, most] {
      return new GrowingPool(static_cast<size_t>(threads_count), most);
    };
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(5);
    // Each read of a request may wait this long: a client that trickles its header lines is cut
    // off soon instead of holding a worker for minutes.
    server.set_read_timeout(3);
    // A paused downloader stops reading for a while; its connection should survive that.
    server.set_write_timeout(60);
    server.set_payload_max_length(options.max_upload);
  }

  void Mount(httplib::Server& server, const char* port) {
    Configure(server, options.threads);
    server.set_pre_routing_handler([this, port](const httplib::Request& req,
                                                httplib::Response& res) {
      for (const auto& [name, value] : req.headers) {
        if (!IsUtf8(name) || !IsUtf8(value)) {
          Refuse(port, req, res, 400, "a header is not UTF-8");
          return httplib::Server::HandlerResponse::Handled;
        }
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    for (const char* path : {"/v3/pcqrv_client_update", "/pc_qrv/pcqrv_get_downloader_policy",
                             "/pc_qrv_client/pcqrv_get_app_detail", "/pcqrvopen/pcqrv_recall"}) {
      server.Post(path, [this, port](const httplib::Request& req, httplib::Response& res) {
        HandleService(port, req, res);
      });
      server.Get(path, [this, port](const httplib::Request& req, httplib::Response& res) {
        Refuse(port, req, res, 405, "use POST");
      });
    }
    server.Post("/upload/callback_log",
                [this, port](const httplib::Request& req, httplib::Response& res) {
                  HandleUpload(port, req, res);
                });
    server.Get("/upload/callback_log",
               [this, port](const httplib::Request& req, httplib::Response& res) {
                 Refuse(port, req, res, 405, "use POST");
               });
    server.Get("/files/(.*)", [this, port](const httplib::Request& req, httplib::Response& res) {
      HandleFile(port, req, res);
    });
    server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
      if (res.body.empty() && !res.content_provider_ && req.method != "HEAD") {
        res.set_content(ErrorBody(res.status, res.status == 404 ? "no such path" : "refused"),
                        "application/json");
      }
    });
    server.set_logger([this, port](const httplib::Request& req, const httplib::Response& res) {
      if (!t_journaled) {
        json entry = BaseEntry(port, req);
        entry["status"] = res.status;
        entry["error"] = "refused before routing or no such path";
        journal->Append(std::move(entry));
      }
      t_journaled = false;
    });
  }

  void Refuse(const char* port, const httplib::Request& req, httplib::Response& res, int status,
              const std::string& reason) {
    json entry = BaseEntry(port, req);
    entry["status"] = status;
    entry["error"] = reason;
    journal->Append(std::move(entry));
    t_journaled = true;
    res.status = status;
    res.set_content(ErrorBody(status, reason), "application/json");
  }

  // A scenario override replaces the answer whatever the request held: a failing server does
  // not look at requests.
  bool ApplyOverride(const std::string& service, const httplib::Request& req,
                     httplib::Response& res, json* entry) {
    std::optional<ServiceOverride> o = state->TakeOverride(service);
    if (!o) return false;
    SleepMs(o->delay_ms);
    json body = Substitute(o->body, Bases(req));
    res.status = o->status;
    for (const auto& [k, v] : o->headers.items()) {
      res.set_header(k, v.is_string() ? v.get<std::string>() : v.dump());
    }
    if (body.is_string()) {
      res.set_content(body.get<std::string>(), "application/json");
    } else {
      res.set_content(body.dump(), "application/json");
    }
    (*entry)["status"] = o->status;
    (*entry)["override"] = true;
    return true;
  }

  void HandleService(const char* port, const httplib::Request& req, httplib::Response& res) {
    const std::string service = ServiceForPath(req.path);
    json entry = BaseEntry(port, req);
    entry["service"] = service;
    bool too_deep = false;
    json parsed = ParseRequestJson(req.body, &too_deep);
    if (too_deep) {
      return Refuse(port, req, res, 400,
                    "JSON nested deeper than " + std::to_string(kMaxJsonNesting) + " levels");
    }
    entry["body"] = parsed.is_discarded() ? json(req.body.substr(0, 65536)) : parsed;
    if (!ApplyOverride(service, req, res, &entry)) {
      auto scenario = state->Scenario();
      ServiceAnswer answer = AnswerJsonService(service, LowerHeaders(req.headers), req.body,
                                               *scenario, content, Bases(req));
      res.status = answer.status;
      res.set_content(answer.body, "application/json");
      entry["status"] = answer.status;
      if (!answer.error.empty()) entry["error"] = answer.error;
    }
    journal->Append(std::move(entry));
    t_journaled = true;
  }

  void HandleUpload(const char* port, const httplib::Request& req, httplib::Response& res) {
    json entry = BaseEntry(port, req);
    entry["service"] = "diagnosis_upload";
    // The library parses multipart bodies into parts and leaves the body empty; the size on the
    // wire is the Content-Length.
    if (req.body.empty()) {
      entry["body_size"] =
          std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
      entry.erase("body_md5");
    }
    if (ApplyOverride("diagnosis_upload", req, res, &entry)) {
      journal->Append(std::move(entry));
      t_journaled = true;
      return;
    }
    std::string error;
    if (!req.is_multipart_form_data()) {
      error = "the body is not multipart/form-data";
    } else if (req.get_param_value("remote_path").empty()) {
      error = "missing query remote_path";
    } else if (!req.has_file("file")) {
      error = "missing part \"file\"";
    } else if (!IsSafeRemotePath(req.get_param_value("remote_path"))) {
      error = "remote_path is not a relative path of plain names";
    }
    json fields = json::object();
    for (const auto& [name, part] : req.files) {
      if (name != "file") fields[name] = part.content.substr(0, 4096);
    }
    entry["fields"] = fields;
    if (!error.empty()) {
      entry["status"] = 400;
      entry["error"] = error;
      res.status = 400;
      res.set_content(ErrorBody(400, error), "application/json");
    } else {
      const httplib::MultipartFormData part = req.get_file_value("file");
      // Kept under its remote path (checked above to stay inside the upload directory), where
      // support staff would look for it.
      const std::string saved = uploads_dir + "/" + req.get_param_value("remote_path");
      if (!SaveUpload(saved, part.content)) entry["save_error"] = "cannot write " + saved;
      entry["upload"] = {{"name", part.name},
                         {"filename", part.filename},
                         {"content_type", part.content_type},
                         {"size", part.content.size()},
                         {"md5", Md5Hex(part.content.data(), part.content.size())},
                         {"saved", saved}};
      entry["status"] = 200;
      res.set_content(UploadAnswer(), "application/json");
    }
    journal->Append(std::move(entry));
    t_journaled = true;
  }

  void HandleFile(const char* port, const httplib::Request& req, httplib::Response& res) {
    // Ranges are ours to apply: the library would apply them again to our body.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::string relative = req.matches[1];
    json entry = BaseEntry(port, req);
    auto finish = [&](int status) {
      entry["status"] = status;
      journal->Append(std::move(entry));
      t_journaled = true;
    };
    ContentFile file;
    const Lookup lookup = content->Find(relative, &file);
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    entry["file"] = lookup == Lookup::kFound ? file.relative : relative;
    if (lookup == Lookup::kForbidden) {
      res.status = 403;
      res.set_content(ErrorBody(403, "path leaves the content directory"), "application/json");
      entry["error"] = "path leaves the content directory";
      return finish(403);
    }
    bool fail_now = false;
    const FaultRule rule =
        state->RuleFor(lookup == Lookup::kFound ? file.relative : relative, &fail_now);
    SleepMs(rule.delay_ms);
    if (rule.stall) {
      // Holds this worker, as a server that accepted and went silent does; ends when a test
      // changes the rules or the server stops, and after ten minutes at most.
      const uint64_t generation = state->RulesGeneration();
      const auto give_up = Clock::now() + std::chrono::minutes(10);
      while (!stopping && state->RulesGeneration() == generation && Clock::now() < give_up) {
        SleepMs(50);
      }
      res.status = 503;
      res.set_content(ErrorBody(503, "stalled by fault rule"), "application/json");
      return finish(503);
    }
    if (!rule.redirect.empty()) {
      std::string target = rule.redirect;
      if (target.front() == '/') {
        const BaseUrls bases = Bases(req);
        target = (std::string(port) == "https" ? bases.https : bases.http) + target;
      }
      res.set_redirect(target, 302);
      entry["location"] = target;
      return finish(302);
    }
    if (fail_now) {
      res.status = rule.fail_status;
      res.set_content(ErrorBody(rule.fail_status, "failed by fault rule"), "application/json");
      return finish(rule.fail_status);
    }
    if (lookup == Lookup::kNotFound && TrySignature(relative, res, &entry)) {
      return finish(res.status);
    }
    if (lookup != Lookup::kFound) {
      res.status = 404;
      res.set_content(ErrorBody(404, "no such file"), "application/json");
      return finish(404);
    }
    if (req.method == "HEAD" && rule.head_status != 0) {
      res.status = rule.head_status;
      return finish(rule.head_status);
    }

    const std::string md5 = rule.content_md5 ? *rule.content_md5 : content->Md5(file);
    if (!md5.empty()) res.set_header("Content-MD5", md5);
    if (!rule.no_accept_ranges) res.set_header("Accept-Ranges", rule.no_ranges ? "none" : "bytes");
    if (req.method == "HEAD" && rule.head_size) {
      // A length the body never has; the provider is never asked for a HEAD answer.
      res.status = 200;
      entry["head_size"] = *rule.head_size;
      res.set_content_provider(static_cast<size_t>(*rule.head_size), "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return finish(200);
    }

    auto body = std::make_shared<BodyStream>();
    body->rule = rule;
    body->length = file.size;
    res.status = 200;
    if (!rule.no_ranges && !rule.ignore_range) {
      ByteRange range;
      switch (ParseRange(req.get_header_value("Range"), file.size, &range)) {
        case RangeKind::kUnsatisfiable:
          res.status = 416;
          res.set_header("Content-Range", "bytes */" + std::to_string(file.size));
          res.set_content(ErrorBody(416, "range not satisfiable"), "application/json");
          return finish(416);
        case RangeKind::kSatisfiable:
          res.status = 206;
          body->first = range.first;
          body->length = range.length;
          res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                              std::to_string(range.first + range.length - 1) + "/" +
                                              std::to_string(file.size));
          break;
        case RangeKind::kNone:
          break;
      }
    }
    entry["range_first"] = body->first;
    entry["range_length"] = body->length;
    const int status = res.status;
    if (body->length == 0) {
      res.set_content("", "application/octet-stream");
      return finish(status);
    }
    body->fd = ::open(file.host_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (body->fd < 0) {
      res.status = 500;
      res.set_content(ErrorBody(500, "cannot open the file"), "application/json");
      return finish(500);
    }
    body->start = Clock::now();
    if (req.method == "GET") {
      body->in_flight = &bodies_in_flight;
      entry["bodies_in_flight"] = bodies_in_flight.fetch_add(1) + 1;
    }
    if (rule.no_content_length) {
      // Without a length the body ends when the connection does: returning false after the last
      // byte makes the library close it.
      res.set_header("Connection", "close");
      res.set_content_provider(
          "application/octet-stream",
          [body](size_t offset, httplib::DataSink& sink) { return body->Next(offset, sink); });
    } else {
      res.set_content_provider(static_cast<size_t>(body->length), "application/octet-stream",
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 return body->Next(offset, sink);
                               });
    }
    finish(status);
  }

  // "<file>.sig" without a file of that name: the signature of <file>, made now, unless the
  // scenario says "signatures": false. False when this is no such request.
  bool TrySignature(const std::string& relative, httplib::Response& res, json* entry) {
    constexpr std::string_view kSuffix = ".sig";
    if (relative.size() <= kSuffix.size() ||
        relative.compare(relative.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      return false;
    }
    ContentFile file;
    if (content->Find(relative.substr(0, relative.size() - kSuffix.size()), &file) !=
        Lookup::kFound) {
      return false;
    }
    if (state->Scenario()->value("signatures", json(true)) == json(false)) return false;
    std::string signature;
    std::string error;
    if (!signer->Sign(file.host_path, &signature, &error)) {
      res.status = 500;
      res.set_content(ErrorBody(500, error), "application/json");
      (*entry)["error"] = error;
      return true;
    }
    res.status = 200;
    res.set_content(signature, "application/octet-stream");
    (*entry)["signature_of"] = file.relative;
    return true;
  }

  void MountAdmin(httplib::Server& server) {
    Configure(server, 4);
    auto reply = [](httplib::Response& res, bool ok, const std::string& error) {
      res.status = ok ? 200 : 400;
      res.set_content(ok ? json{{"ok", true}}.dump() : ErrorBody(400, error), "application/json");
    };
    auto parse = [](const httplib::Request& req, json* out, std::string* error) {
      *out = ParseRequestJson(req.body);
      if (out->is_discarded()) *error = "the body is not JSON";
      return !out->is_discarded();
    };
    server.Get("/admin/state", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(json{{"scenario", *state->Scenario()}, {"faults", state->Faults()}}.dump(),
                      "application/json");
    });
    server.Put("/admin/scenario",
               [this, reply, parse](const httplib::Request& req, httplib::Response& res) {
                 json body;
                 std::string error;
                 bool ok = parse(req, &body, &error) && state->SetScenario(body, &error);
                 reply(res, ok, error);
               });
    server.Patch("/admin/scenario",
                 [this, reply, parse](const httplib::Request& req, httplib::Response& res) {
                   json body;
                   std::string error;
                   bool ok = parse(req, &body, &error) && state->PatchScenario(body, &error);
                   reply(res, ok, error);
                 });
    server.Post("/admin/reload",
                [this, reply, parse](const httplib::Request&, httplib::Response& res) {
                  std::string error;
                  reply(res, state->Reload(&error), error);
                });
    server.Put("/admin/faults",
               [this, reply, parse](const httplib::Request& req, httplib::Response& res) {
                 json body;
                 std::string error;
                 bool ok = parse(req, &body, &error) && state->SetFaults(body, &error);
                 reply(res, ok, error);
               });
    server.Patch("/admin/faults",
                 [this, reply, parse](const httplib::Request& req, httplib::Response& res) {
                   json body;
                   std::string error;
                   bool ok = parse(req, &body, &error) && state->PatchFaults(body, &error);
                   reply(res, ok, error);
                 });
    server.Delete("/admin/faults",
                  [this, reply, parse](const httplib::Request&, httplib::Response& res) {
                    std::string error;
                    reply(res, state->SetFaults(json::object(), &error), error);
                  });
    server.Get("/admin/journal", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(journal->ReadAll(), "application/x-ndjson");
    });
  }

  // Binds `server` to `host`:`port` (0: a free one); the bound port or -1.
  static int Bind(httplib::Server& server, const std::string& host, int port) {
    if (port == 0) return server.bind_to_any_port(host);
    return server.bind_to_port(host, port) ? port : -1;
  }
};

HttpFront::HttpFront(const Options& options, State* state, ContentDir* content, Journal* journal,
                     const UpdateSigner* signer, std::string uploads_dir)
    : impl_(std::make_unique<Impl>(options, state, content, journal, signer,
                                   std::move(uploads_dir))) {}

HttpFront::~HttpFront() { Stop(); }

bool HttpFront::Start(const TlsFiles& tls, std::string* error) {
  Impl& d = *impl_;
  const Options& o = d.options;
  d.https = std::make_unique<httplib::SSLServer>(tls.server_cert.c_str(), tls.server_key.c_str());
  if (!d.https->is_valid()) {
    *error = "cannot load the server certificate " + tls.server_cert;
    return false;
  }
  d.Mount(*d.https, "https");
  d.https_port = https_port_ = Impl::Bind(*d.https, o.host, o.https_port);
  if (https_port_ < 0) {
    *error = "cannot bind HTTPS to " + o.host + ":" + std::to_string(o.https_port);
    return false;
  }
  if (!o.no_http) {
    d.http = std::make_unique<httplib::Server>();
    d.Mount(*d.http, "http");
    d.http_port = http_port_ = Impl::Bind(*d.http, o.host, o.http_port);
    if (http_port_ < 0) {
      *error = "cannot bind HTTP to " + o.host + ":" + std::to_string(o.http_port);
      return false;
    }
  }
  d.admin = std::make_unique<httplib::Server>();
  d.MountAdmin(*d.admin);
  admin_port_ = Impl::Bind(*d.admin, "127.0.0.1", o.admin_port);
  if (admin_port_ < 0) {
    *error = "cannot bind the admin port 127.0.0.1:" + std::to_string(o.admin_port);
    return false;
  }
  for (httplib::Server* server :
       {static_cast<httplib::Server*>(d.https.get()), d.http.get(), d.admin.get()}) {
    if (server != nullptr) d.threads.emplace_back([server] { server->listen_after_bind(); });
  }
  return true;
}

void HttpFront::Stop() {
  Impl& d = *impl_;
  d.stopping = true;
  for (httplib::Server* server :
       {static_cast<httplib::Server*>(d.https.get()), d.http.get(), d.admin.get()}) {
    if (server != nullptr) server->stop();
  }
  for (auto& t : d.threads) {
    if (t.joinable()) t.join();
  }
  d.threads.clear();
}

}  // namespace backend
