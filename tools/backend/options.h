#pragma once

// Command line of pelorin-backend. Parsing never exits the process: it reports what to do.

#include <cstdint>
#include <string>
#include <vector>

namespace backend {

struct Options {
  std::string host = "127.0.0.1";  // address every public port binds to
  // -1 means "not given"; 0 picks a free port. When only --port 0 is given, every other port
  // that was not given becomes 0 as well, so one option is enough for parallel test runs.
  int https_port = -1;
  int http_port = -1;
  int analytics_port = -1;
  int admin_port = -1;
  bool no_http = false;  // no plain-HTTP port at all

  std::string state_dir;      // CA, certificates, journal, uploads; default under XDG_STATE_HOME
  std::string content_dir;    // served under /files/; empty: nothing is served
  std::string scenario_file;  // empty: built-in defaults
  std::string journal_file;   // default <state>/journal.jsonl
  std::string cert_file;      // both given: use them instead of generating
  std::string key_file;
  std::string ca_file;  // announced CA when --cert/--key are given

  std::string analytics_key_file;  // PEM private key of the analytics frames; empty: development key
  std::string update_key_file;     // PEM private key that signs served files; empty: development key
  std::string print_analytics;     // a journal to print readably instead of serving

  uint64_t max_upload = 64ull << 20;  // largest request body accepted (413 above)
  int threads = 64;                   // worker threads kept ready per HTTP server
  int max_connections = 1024;         // workers per HTTP server at most (started on demand)
  std::string cert_fault;             // "", "wrong-host" or "expired": the certificate served
};

enum class ParseOutcome { kRun, kHelp, kError };

// Fills *options from argv. On kError, *error holds one line naming the bad argument.
ParseOutcome ParseOptions(int argc, char** argv, Options* options, std::string* error);

// The --help text: every option, endpoint, scenario member, fault switch and admin request.
const char* HelpText();

}  // namespace backend
