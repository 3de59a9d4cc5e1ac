#pragma once

// What the back-end answers: the scenario (service answers) and the fault rules of the file
// server, both replaceable while it runs (admin endpoint, SIGHUP). Thread-safe: every method may
// be called from any thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace backend {

// The switches that apply to one file after merging its own rule over "*".
struct FaultRule {
  std::optional<uint64_t> drop_after;
  uint64_t rate = 0;  // bytes per second per connection; 0: unlimited
  bool no_ranges = false;
  bool no_content_length = false;
  int head_status = 0;  // 0: HEAD is answered like GET
  int fail_first = 0;
  int fail_status = 503;
  std::optional<uint64_t> corrupt_at;
  int delay_ms = 0;
  std::optional<std::string> content_md5;
  std::string redirect;
  bool ignore_range = false;          // answer 200 with the whole body whatever Range says
  bool no_accept_ranges = false;      // send no Accept-Ranges header at all
  std::optional<uint64_t> head_size;  // the Content-Length a HEAD answer claims
  bool stall = false;  // accept the request, then answer nothing until the rules change

  bool Streams() const {  // whether the body needs more than plain chunked reads
    return drop_after || rate > 0 || corrupt_at;
  }
};

// A service answer that replaces the generated one ("responses" of the scenario).
struct ServiceOverride {
  int status = 200;
  nlohmann::json body;  // string: sent as it is; anything else: serialised JSON
  nlohmann::json headers = nlohmann::json::object();
  int delay_ms = 0;
};

class State {
 public:
  explicit State(std::string scenario_file) : scenario_file_(std::move(scenario_file)) {}

  // Replaces the scenario; when it has "faults" they replace the rules. On a malformed scenario
  // nothing changes and *error says why.
  bool SetScenario(nlohmann::json scenario, std::string* error);
  // RFC 7386 merge patch onto the current scenario, then as SetScenario.
  bool PatchScenario(const nlohmann::json& patch, std::string* error);
  // Rereads the scenario file (nothing to do without one).
  bool Reload(std::string* error);

  bool SetFaults(const nlohmann::json& rules, std::string* error);
  bool PatchFaults(const nlohmann::json& rules, std::string* error);

  std::shared_ptr<const nlohmann::json> Scenario() const;
  nlohmann::json Faults() const;

  // The rule for `file` (path under the content directory). Counts the request against
  // "fail_first": *fail_now is true while the first N requests are being failed.
  FaultRule RuleFor(const std::string& file, bool* fail_now);

  // The override for `service` if the scenario has one that still applies; counts "times".
  std::optional<ServiceOverride> TakeOverride(const std::string& service);

  // Counts every change of the fault rules (a stalled request waits for the next one).
  uint64_t RulesGeneration() const;

 private:
  bool ApplyLocked(nlohmann::json scenario, std::string* error);
  static bool CheckRules(const nlohmann::json& rules, std::string* error);

  const std::string scenario_file_;
  mutable std::mutex mutex_;  // guards everything below
  std::shared_ptr<const nlohmann::json> scenario_ =
      std::make_shared<nlohmann::json>(nlohmann::json::object());
  nlohmann::json faults_ = nlohmann::json::object();
  std::map<std::string, int> fail_counts_;      // requests failed so far, by rule key
  std::map<std::string, int> override_counts_;  // answers overridden so far, by service
  uint64_t rules_generation_ = 0;
};

}  // namespace backend
