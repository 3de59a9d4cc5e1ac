/*
 * Turns the command line into Options without ever exiting, and holds the --help text.
 * ParseOptions walks argv once and matches each flag or valued option against a fixed list. It
 * converts numbers with range checks, then applies rules between options and fills in the port
 * defaults. It returns kHelp as soon as --help or -h appears, kError with one line in *error on
 * the first problem, and kRun otherwise. main decides what to print and which exit code to use.
 */
#include "options.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <cstring>
#include <string_view>

namespace backend {
namespace {

// HelpText returns this text unchanged and main prints it for --help. It describes the behaviour
// of the whole back-end, so it has to change with the ports, endpoints, scenario members, fault
// switches and admin requests. The port paragraph states the rule at the end of ParseOptions: an
// explicit --port 0 also frees every other port that was not given.
const char kHelp[] = R"(Usage: pelorin-backend [OPTIONS]

A local stand-in for every back-end service the installer talks to: the JSON services, a file
server with fault switches, and the analytics port. It binds to loopback unless told otherwise.

Options:
  --host ADDR            address of the HTTPS, HTTP and analytics ports (default 127.0.0.1;
                         "::1" for IPv6 loopback). The admin port always binds 127.0.0.1.
  --port N               HTTPS port (default 8443). "--port 0" alone makes every port that is not
                         given explicitly a free one as well.
  --http-port N          plain-HTTP port serving the same paths (default 8080, 0 = free port)
  --no-http              no plain-HTTP port
  --analytics-port N     analytics TCP port (default 8081, 0 = free port)
  --admin-port N         admin HTTP port on 127.0.0.1 (default 8089, 0 = free port)
  --analytics-key FILE   PEM private key that decodes analytics frames (default: the
                         development key matching the installer's built-in public key)
  --update-key FILE      PEM RSA private key that signs served files ("<file>.sig", see File
                         server; default: the development key matching the installer's built-in
                         update publisher key)
  --print-analytics JOURNAL  print the analytics events of a journal readably and exit
  --state-dir DIR        CA, server certificate, journal and uploads
                         (default ${XDG_STATE_HOME:-~/.local/state}/pelorin/backend)
  --content DIR          directory served under /files/ (default: nothing is served)
  --scenario FILE        scenario JSON (default: built-in answers); reread on SIGHUP
  --journal FILE         request journal, JSON lines, emptied at start
                         (default STATE/journal.jsonl)
  --cert FILE --key FILE use this PEM server certificate and key instead of generating them
  --ca FILE              CA to announce when --cert/--key are given
  --max-upload BYTES     largest request body accepted; larger ones get 413 (default 67108864)
  --threads N            worker threads kept ready per HTTP port (default 64)
  --max-connections N    connections served at once per HTTP port: more workers are started
                         as connections need them, up to N (default 1024); later ones wait
  --cert-fault KIND      serve a faulty certificate signed by the back-end's CA, to test that
                         clients refuse it: "wrong-host" (names only wrong-host.invalid) or
                         "expired" (right names, validity ended yesterday)
  --help                 this text

On the first start the state directory receives ca.pem/ca.key (a CA made for this back-end) and
server.pem/server.key (for 127.0.0.1, ::1 and localhost, signed by that CA); later starts reuse them.
Clients trust the CA through PELORIN_CA_FILE. The CA's path is printed on stderr.

Readiness: once every port listens, one line of JSON goes to stdout, e.g.
  {"event":"ready","pid":4242,"host":"127.0.0.1","https_port":8443,"http_port":8080,
   "analytics_port":8081,"admin_port":8089,"ca_file":"/.../ca.pem","state_dir":"/...",
   "journal":"/.../journal.jsonl","content_dir":"/..."}
(one line; "http_port" is 0 with --no-http). Nothing else is written to stdout.

Endpoints on the HTTPS and HTTP ports:
  POST /v3/pcqrv_client_update              component catalog
  POST /pc_qrv/pcqrv_get_downloader_policy  downloader policy (self-update)
  POST /pc_qrv_client/pcqrv_get_app_detail  app detail
  POST /upload/callback_log?remote_path=P   diagnosis upload, multipart with a part "file"
  POST /pcqrvopen/pcqrv_recall              feedback group
  GET|HEAD /files/PATH                      a file of the content directory
A client gets 3 s for each read of its request (headers and body): one that sends its header
lines slowly is cut off instead of holding a worker. Header names and values must be UTF-8 and
JSON bodies may nest at most 128 levels; other requests get 400.
Requests are checked strictly; a bad one gets 400 (405 for a wrong method) with
{"code":<status>,"msg":"<reason>"}:
  - the JSON services want a JSON object body. The catalog, policy and app-detail requests need
    the header "Ruz-Access-Businessid: pc_qrv", the feedback request "Ruz-Access-Businessid:
    qrvpcclient".
  - catalog: "guid" text, "scene" integer, "supply_channel" unsigned, "oem_type" integer,
    "env_info" object; policy: "env_info", "report_data" text, "version" text; app detail:
    "pkg_name" text, "env_info". "env_info" must hold every machine member with its type.
  - feedback: "condition" {"bid":"qrvpcclient", "listS": {"scene": {"repStr": [text]},
    "error_code": {"repStr": [text]}}}, "reqHead" {"cmd":"RecallBbsFeedbackCfg",
    "requestId": 36-character upper-case GUID}.
  - upload: a non-empty remote_path of plain "/"-separated names (no "..", ".", "\", ":" or
    control characters) and a multipart part named "file". The file is kept as
    STATE/uploads/<remote_path> (a later upload of the same path replaces it) and named in the
    journal.
File paths that leave the content directory (".." or symbolic links) get 403.
Signatures: GET /files/PATH.sig for a file PATH of the content directory that has no such
".sig" file of its own answers the detached RSA-SHA256 (PKCS#1 v1.5) signature of PATH, made
with the update key, as raw bytes (the installer checks a self-update with it). Fault switches
keyed by "PATH.sig" apply to it; the scenario's "signatures": false answers 404 instead (an
unsigned update). A tampered update: sign PATH, then serve it with "corrupt_at".

File server: GET and HEAD, one byte range per request (206 with Content-Range; 416 when it
starts past the end), Content-Length, "Accept-Ranges: bytes", Content-MD5 (32 lower-case
hexadecimal digits of the whole file), application/octet-stream. Several ranges in one request
are ignored (200 with the whole file), as a server may. A file is hashed on its first request
and the digest kept while its size and time stamp stay the same; for a very large file, make one
HEAD request before timing anything (or send no Content-MD5 with the "content_md5" switch).

Scenario (JSON object; every member optional; "{https}" and "{http}" in any answer text become
this back-end's base URLs, e.g. https://127.0.0.1:8443):
  "catalog":  {"code":0, "version":"2.1.0.5", "exp_id":"x", "components":[{"type":1,
               "name":"Pelorin", "version":"2.1.0.5", "file":"Pelorin.7z"}, ...]}
              A component with "file" gets "size", "md5" and "url" ({https}/files/FILE) from the
              content directory unless it gives them itself. Answer:
              {"code":0,"msg":"SUCCESS","data":{"version","exp_id"?,"components"}}
  "policy":   {"msg":"SUCCESS", "need_update":0, "policy_id":0, "supply_id":0,
               "download_url":"", ...}  answer {"code":0,"msg":MSG,"data":{the rest}}
  "apps":     {"<package>": {"pkg_name","app_name","icon","downloader_icon","developer"?}}
              answer {"code":0,"msg":"SUCCESS","data":{"apps":{"<asked package>":{...}}}}
              ("apps" is empty when the package is unknown)
  "feedback_group": {"zx_number":123456789, "zx_group_link":"https://..."}
              answer {"queue":[{"items":[{"fieldS":{"content":"[{\"zx_number\":...}]"}}]}]}
  "analytics": {"reply":"accept"|"refuse"|"close"|"garbage", "delay_ms":N, "reply_hex":"..."}
              how an analytics connection is answered once the client has sent its frame:
              "accept" (default) a well-formed reply, "refuse" one with result -1, "close" no
              answer, "garbage" a frame that does not decode; "delay_ms" waits first;
              "reply_hex" sends these bytes instead. Frames that do not decode get no answer.
  "responses": {"<service>": {"status":500, "body":<JSON or text>, "headers":{...},
               "delay_ms":0, "times":N}}  replaces a service's answer (for the next N requests
              when "times" is given). Services: catalog, policy, app_detail, diagnosis_upload,
              feedback_group.
  "faults":   initial fault rules, as for PUT /admin/faults.
  "signatures": true|false  whether files get generated signatures (default true)

Fault switches (per file, keyed by its path under the content directory, or "*" for every file;
a file's own rule overrides "*" switch by switch):
  "drop_after": N         cut the connection after N bytes of body
  "rate": N               send at most N bytes per second on each connection
  "no_ranges": true       answer "Accept-Ranges: none" and ignore Range (always 200)
  "no_content_length": true  send no Content-Length; the body ends when the connection closes
  "head_status": N        answer HEAD with status N and no body
  "fail_first": N         answer the first N requests with "fail_status" (default 503)
  "fail_status": N
  "corrupt_at": N         flip every bit of the byte at file offset N in every body sent
  "delay_ms": N           wait N ms before answering
  "content_md5": "text"   send this Content-MD5 instead of the file's ("" sends none)
  "redirect": "URL"       answer 302 with this Location (a path is made absolute on this port)
                          (a file redirected to itself is a redirect loop)
  "ignore_range": true    answer 200 with the whole body whatever Range says, still announcing
                          "Accept-Ranges: bytes"
  "no_accept_ranges": true  send no Accept-Ranges header
  "head_size": N          a HEAD answer claims a Content-Length of N (GET is unchanged)
  "stall": true           accept the request and answer nothing until the rules change or the
                          server stops
Counters (fail_first) restart whenever the rules are set.

Admin endpoint (127.0.0.1:ADMIN_PORT, plain HTTP, JSON bodies):
  GET    /admin/state      {"scenario":..., "faults":...}
  PUT    /admin/scenario   replace the scenario (its "faults" replace the rules when present)
  PATCH  /admin/scenario   merge a JSON merge patch (RFC 7386) into the scenario
  POST   /admin/reload     reread the scenario file (as SIGHUP does); the file's "faults", or
                           none, replace the rules
  PUT    /admin/faults     replace all rules: {"*":{...}, "Pelorin.7z":{...}}
  PATCH  /admin/faults     set the given rules, keep the others; a null rule removes one
  DELETE /admin/faults     remove every rule
  GET    /admin/journal    the journal so far (JSON lines)

Journal (one JSON object per line, every request on every port): "seq", "time" (UTC, ISO 8601),
"port" ("https", "http", "analytics"), "method", "path", "query", "headers" (lower-case names),
"body_size", "body_md5", "status", "service" or "file", "body" (parsed JSON bodies of the
services), "error" (why a request was refused), "upload" (name, filename, size, md5, saved).
Analytics lines carry "frame_hex" (one complete frame: length, payload, CR LF) or "bytes_hex" and
"error" for bytes that do not form a frame. A frame that decodes adds "event_code", "log_id",
"event_seq" (the event's "seq"), "event_time", "app_key", "sdk_version", "platform", "params"
(as on the wire) and "reply" (the answer it got); one that does not adds "decode_error".

Signals: SIGHUP rereads the scenario file; SIGINT and SIGTERM stop the back-end (exit code 0).
)";

// Accepts only a complete base-10 integer within [min, max]. strtoll sets errno on overflow, end
// == text catches empty or non-numeric input, and *end != '\0' rejects trailing text such as
// "80x". Because strtoll skips leading whitespace and accepts a sign, " -0" parses as 0. On
// failure *value is left as it was.
bool ParseInt(const char* text, long long min, long long max, long long* value) {
  char* end = nullptr;
  // errno has to be cleared first: strtoll sets it only on error, so a stale value would make a
  // good number fail.
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *value = v;
  return true;
}

}  // namespace

// The pointer refers to static storage and stays valid for the whole run.
const char* HelpText() { return kHelp; }

// Arguments are handled left to right, and a repeated option overwrites the earlier value. Options
// that are not given keep whatever *options already holds, except the four ports, which get
// defaults at the end. No option is checked against another until the whole of argv has been read.
ParseOutcome ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  // Index 0 is https, 1 http, 2 analytics and 3 admin, the same order as the ports and defaults
  // arrays at the end.
  bool port_given[4] = {false, false, false, false};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // --help is answered as soon as it is reached, so arguments after it are never checked. A bad
    // argument before it still yields kError.
    if (arg == "--help" || arg == "-h") return ParseOutcome::kHelp;
    if (arg == "--no-http") {
      options->no_http = true;
      continue;
    }
    // Each of these takes the next argv element as its value, even one that starts with "--".
    // There is no "--opt=value" form, so "--port=80" is reported as an unknown option.
    static const std::string_view kValued[] = {
        "--host",    "--port", "--http-port", "--analytics-port", "--admin-port", "--state-dir",
        "--content", "--scenario", "--journal", "--cert", "--key", "--ca", "--max-upload",
        "--threads", "--max-connections", "--cert-fault", "--analytics-key", "--update-key",
        "--print-analytics"};
    if (std::find(std::begin(kValued), std::end(kValued), arg) == std::end(kValued)) {
      *error = "unknown option " + std::string(arg);
      return ParseOutcome::kError;
    }
    // A valued option with nothing after it, such as a final "--port", is refused instead of
    // reading past argv.
    if (i + 1 >= argc) {
      *error = "missing value after " + std::string(arg);
      return ParseOutcome::kError;
    }
    const char* value = argv[++i];
    long long number = 0;
    // Shared by the four port options: it accepts 0..65535 and marks the port as given. That mark
    // keeps the defaulting step from overwriting the port, even when it is 0.
    auto port = [&](int* out, int index) {
      if (!ParseInt(value, 0, 65535, &number)) return false;
      *out = static_cast<int>(number);
      port_given[index] = true;
      return true;
    };
    bool ok = true;
    if (arg == "--host") {
      options->host = value;
    } else if (arg == "--port") {
      ok = port(&options->https_port, 0);
    } else if (arg == "--http-port") {
      ok = port(&options->http_port, 1);
    } else if (arg == "--analytics-port") {
      ok = port(&options->analytics_port, 2);
    } else if (arg == "--admin-port") {
      ok = port(&options->admin_port, 3);
    } else if (arg == "--state-dir") {
      options->state_dir = value;
    } else if (arg == "--content") {
      options->content_dir = value;
    } else if (arg == "--scenario") {
      options->scenario_file = value;
    } else if (arg == "--journal") {
      options->journal_file = value;
    } else if (arg == "--analytics-key") {
      options->analytics_key_file = value;
    } else if (arg == "--update-key") {
      options->update_key_file = value;
    } else if (arg == "--print-analytics") {
      options->print_analytics = value;
    } else if (arg == "--cert") {
      options->cert_file = value;
    } else if (arg == "--key") {
      options->key_file = value;
    } else if (arg == "--ca") {
      options->ca_file = value;
    } else if (arg == "--max-upload") {
      // Accepts 1 byte up to 2^40 bytes.
      ok = ParseInt(value, 1, 1ll << 40, &number);
      options->max_upload = static_cast<uint64_t>(number);
    } else if (arg == "--threads") {
      // Accepts 1 to 1024 threads.
      ok = ParseInt(value, 1, 1024, &number);
      options->threads = static_cast<int>(number);
    } else if (arg == "--max-connections") {
      // Accepts 1 to 65536 connections; raised below when smaller than threads.
      ok = ParseInt(value, 1, 65536, &number);
      options->max_connections = static_cast<int>(number);
    } else {  // --cert-fault
      // Only --cert-fault can reach this branch, because unknown names were already refused
      // against kValued. Only the two kinds named here are accepted.
      ok = std::string_view(value) == "wrong-host" || std::string_view(value) == "expired";
      options->cert_fault = value;
    }
    // The bad value may already be stored in *options, but main exits on kError, so that partly
    // filled Options is never used.
    if (!ok) {
      *error = "bad value for " + std::string(arg) + ": " + value;
      return ParseOutcome::kError;
    }
  }
  // Example: "--threads 200 --max-connections 50" ends with max_connections 200.
  if (options->max_connections < options->threads) options->max_connections = options->threads;
  // These checks run after the loop, so the order of the arguments does not matter to them.
  if (!options->cert_fault.empty() && !options->cert_file.empty()) {
    *error = "--cert-fault makes its own certificate; it does not go with --cert";
    return ParseOutcome::kError;
  }
  // Giving only one of --cert and --key is refused. --ca on its own is accepted, but main uses it
  // only when both are given.
  if (options->cert_file.empty() != options->key_file.empty()) {
    *error = "--cert and --key go together";
    return ParseOutcome::kError;
  }
  // Only an explicit --port 0 frees every port that was not given. Example: "--port 0 --admin-port
  // 9000" gives https 0, http 0, analytics 0 and admin 9000, while "--port 9443" gives 9443, 8080,
  // 8081 and 8089. An explicit "--http-port 0" alone frees only that one port.
  const bool all_free = port_given[0] && options->https_port == 0;
  int* ports[4] = {&options->https_port, &options->http_port, &options->analytics_port,
                   &options->admin_port};
  const int defaults[4] = {8443, 8080, 8081, 8089};
  for (int k = 0; k < 4; ++k) {
    // Every port that was not given loses its -1 marker here, so callers never see -1. --no-http
    // does not change http_port at this point.
    if (!port_given[k]) *ports[k] = all_free ? 0 : defaults[k];
  }
  return ParseOutcome::kRun;
}

}  // namespace backend
