#pragma once

// A running pelorin-backend for one test: started from build/bin on free loopback ports with a
// scenario and a content directory, in a state directory of its own (CA, certificate, journal,
// uploads) that is removed afterwards.
//
//   pelorin_test::Backend backend({{"catalog", {{"version", "2.1.0.5"}}}}, content_dir);
//   curl_easy_setopt(curl, CURLOPT_URL, backend.url("/v3/pcqrv_client_update").c_str());
//   curl_easy_setopt(curl, CURLOPT_CAINFO, backend.ca_file().c_str());
//   backend.SetFaults({{"Pelorin.7z", {{"drop_after", 1000}}}});
//   for (const auto& entry : backend.Journal()) ...
//
// Fault switches (per file under the content directory, or "*" for all): drop_after, rate,
// no_ranges, no_content_length, head_status, fail_first, fail_status, corrupt_at, delay_ms,
// content_md5, redirect. The scenario members, the journal's fields and the switches are
// documented in `pelorin-backend --help`. A server that accepts and never answers: "delay_ms" on a
// file, or "delay_ms" in a service's "responses" entry, longer than the client's limits. A
// certificate clients must refuse: extra_args {"--cert-fault", "wrong-host"} or "expired".
//
// Construction throws std::runtime_error (with the back-end's stderr) when the back-end does not
// announce readiness within 20 s. The admin calls throw std::runtime_error when the back-end
// refuses the change (for example an unknown fault switch). Use one Backend from one thread; any
// number of them may run side by side. If the thread that started it ends (or the test process
// dies), the back-end gets SIGTERM.

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin_test {

class Backend {
 public:
  // `content_dir` is served under /files/ (empty: nothing is served); `extra_args` go to the
  // command line after the ones the helper sets (--port 0, --state-dir, --scenario, --content).
  explicit Backend(nlohmann::json scenario = nlohmann::json::object(), std::string content_dir = "",
                   std::vector<std::string> extra_args = {});
  // SIGTERM, waits for the exit (SIGKILL after 5 s), removes the state directory.
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  int https_port() const { return https_port_; }
  int http_port() const { return http_port_; }
  int analytics_port() const { return analytics_port_; }
  int admin_port() const { return admin_port_; }
  pid_t pid() const { return pid_; }
  // The generated CA (PEM) that verifies the HTTPS port; set it as CURLOPT_CAINFO or
  // PELORIN_CA_FILE.
  const std::string& ca_file() const { return ca_file_; }
  const std::string& state_dir() const { return state_dir_; }
  // The readiness line as the back-end printed it.
  const nlohmann::json& ready() const { return ready_; }

  // "https://127.0.0.1:<https_port><path>" and "http://127.0.0.1:<http_port><path>".
  std::string url(std::string_view path) const;
  std::string http_url(std::string_view path) const;
  // url("/files/" + name) and http_url("/files/" + name).
  std::string file_url(std::string_view name) const { return url("/files/" + std::string(name)); }
  std::string http_file_url(std::string_view name) const {
    return http_url("/files/" + std::string(name));
  }

  // Fault rules: SetFaults replaces them all ({"*": {...}, "name": {...}}), SetFault sets one
  // file's rule (a null rule removes it), ClearFaults removes every rule. Counters restart.
  void SetFaults(const nlohmann::json& rules);
  void SetFault(const std::string& file, const nlohmann::json& rule);
  void ClearFaults();
  // Replaces the scenario, or merges a JSON merge patch into it.
  void SetScenario(const nlohmann::json& scenario);
  void PatchScenario(const nlohmann::json& patch);

  // Every journal entry so far, in arrival order.
  std::vector<nlohmann::json> Journal() const;
  // The entries whose "path" is `path` (for the analytics port: entries with "port" "analytics"
  // when `path` is empty).
  std::vector<nlohmann::json> Requests(std::string_view path) const;

  // A machine description ("env_info") with every member the back-end's strict checks want, for
  // tests that post requests by hand.
  static nlohmann::json SampleEnvInfo();

  // One request to the admin port; returns the HTTP status and puts the body in *body.
  int Admin(const std::string& method, const std::string& path, const std::string& body,
            std::string* response_body = nullptr) const;

 private:
  void AdminOrThrow(const std::string& method, const std::string& path,
                    const nlohmann::json& body) const;

  std::string state_dir_;
  std::string ca_file_;
  std::string journal_;
  nlohmann::json ready_;
  pid_t pid_ = -1;
  int https_port_ = 0;
  int http_port_ = 0;
  int analytics_port_ = 0;
  int admin_port_ = 0;
};

}  // namespace pelorin_test
