/*
 * Holds the scenario and the file-server fault rules behind one mutex, and checks every
 * replacement in full before anything changes. SetScenario, PatchScenario and Reload all go
 * through ApplyLocked, which checks the scenario and its "faults" and then installs a new
 * immutable snapshot. SetFaults and PatchFaults edit the rules alone. Every rule change bumps a
 * generation counter and restarts the affected fail_first counters. RuleFor and TakeOverride are
 * the per-request readers; under the same lock they merge rules and use up counted failures or
 * overrides.
 */
#include "state.h"

#include <fstream>
#include <set>
#include <sstream>

namespace backend {
namespace {

using nlohmann::json;

// These are the only keys allowed under "responses". Any other key makes CheckScenario refuse the
// whole scenario.
const std::set<std::string> kServices = {"catalog", "policy", "app_detail", "diagnosis_upload",
                                         "feedback_group"};

// In parsed JSON, 5 counts as unsigned, while -1, 1.5 and "5" do not. So the later get<uint64_t>()
// calls never see a negative or fractional value.
bool IsCount(const json& v) { return v.is_number_unsigned(); }

// Checks one rule object; names the first bad switch.
bool CheckRule(const std::string& key, const json& rule, std::string* error) {
  if (!rule.is_object()) {
    *error = "fault rule \"" + key + "\" is not an object";
    return false;
  }
  // An unknown name is refused rather than ignored, so a misspelt switch cannot silently do
  // nothing.
  for (const auto& [name, value] : rule.items()) {
    bool ok;
    if (name == "drop_after" || name == "rate" || name == "corrupt_at" || name == "delay_ms" ||
        name == "fail_first" || name == "head_size") {
      ok = IsCount(value);
    } else if (name == "head_status" || name == "fail_status") {
      // A status must be an integer from 100 to 599 inclusive; 99, 600 and 503.0 are refused.
      ok = value.is_number_integer() && value.get<int64_t>() >= 100 && value.get<int64_t>() <= 599;
    } else if (name == "no_ranges" || name == "no_content_length" || name == "ignore_range" ||
               name == "no_accept_ranges" || name == "stall") {
      ok = value.is_boolean();
    } else if (name == "content_md5" || name == "redirect") {
      ok = value.is_string();
    } else {
      *error = "unknown fault switch \"" + name + "\" in rule \"" + key + "\"";
      return false;
    }
    if (!ok) {
      *error = "bad value for fault switch \"" + name + "\" in rule \"" + key + "\"";
      return false;
    }
  }
  return true;
}

// Copies onto `out` each switch present in `rule` and leaves absent ones as they are, so a second
// call overrides only what its rule names. It relies on CheckRule having passed, because a wrong
// type would make get<> throw.
void MergeRule(const json& rule, FaultRule* out) {
  for (const auto& [name, value] : rule.items()) {
    if (name == "drop_after") out->drop_after = value.get<uint64_t>();
    if (name == "rate") out->rate = value.get<uint64_t>();
    if (name == "no_ranges") out->no_ranges = value.get<bool>();
    if (name == "no_content_length") out->no_content_length = value.get<bool>();
    if (name == "head_status") out->head_status = value.get<int>();
    if (name == "fail_first") out->fail_first = value.get<int>();
    if (name == "fail_status") out->fail_status = value.get<int>();
    if (name == "corrupt_at") out->corrupt_at = value.get<uint64_t>();
    if (name == "delay_ms") out->delay_ms = value.get<int>();
    if (name == "content_md5") out->content_md5 = value.get<std::string>();
    if (name == "redirect") out->redirect = value.get<std::string>();
    if (name == "ignore_range") out->ignore_range = value.get<bool>();
    if (name == "no_accept_ranges") out->no_accept_ranges = value.get<bool>();
    if (name == "head_size") out->head_size = value.get<uint64_t>();
    if (name == "stall") out->stall = value.get<bool>();
  }
}

// Checks only the shape of the members it knows; any other member passes unchecked.
bool CheckScenario(const json& s, std::string* error) {
  if (!s.is_object()) {
    *error = "the scenario is not a JSON object";
    return false;
  }
  for (const char* name :
       {"catalog", "policy", "apps", "feedback_group", "analytics", "responses", "faults"}) {
    if (s.contains(name) && !s[name].is_object()) {
      *error = std::string("scenario member \"") + name + "\" is not an object";
      return false;
    }
  }
  if (s.contains("signatures") && !s["signatures"].is_boolean()) {
    *error = "scenario member \"signatures\" is not true or false";
    return false;
  }
  if (s.contains("catalog") && s["catalog"].contains("components") &&
      !s["catalog"]["components"].is_array()) {
    *error = "catalog \"components\" is not an array";
    return false;
  }
  // The digits must split into whole bytes: "0aFF" passes, while "0aF" and "0g" are refused.
  if (s.contains("analytics") && s["analytics"].contains("reply_hex")) {
    const json& hex = s["analytics"]["reply_hex"];
    if (!hex.is_string() || hex.get<std::string>().size() % 2 != 0 ||
        hex.get<std::string>().find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      *error = "analytics \"reply_hex\" is not hexadecimal text";
      return false;
    }
  }
  if (s.contains("responses")) {
    for (const auto& [service, r] : s["responses"].items()) {
      if (!kServices.count(service)) {
        *error = "unknown service \"" + service + "\" in responses";
        return false;
      }
      if (!r.is_object() || (r.contains("status") && !r["status"].is_number_integer()) ||
          (r.contains("headers") && !r["headers"].is_object()) ||
          (r.contains("delay_ms") && !IsCount(r["delay_ms"])) ||
          (r.contains("times") && !IsCount(r["times"]))) {
        *error = "malformed response override for \"" + service + "\"";
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// A null rule is skipped here because SetFaults drops it and PatchFaults treats it as a removal.
bool State::CheckRules(const json& rules, std::string* error) {
  if (!rules.is_object()) {
    *error = "fault rules are not a JSON object";
    return false;
  }
  for (const auto& [key, rule] : rules.items()) {
    if (!rule.is_null() && !CheckRule(key, rule, error)) return false;
  }
  return true;
}

// Expects mutex_ to be held. The scenario and its faults are both checked before any member is
// touched, so a refusal leaves the old state whole. Override counters restart on every accepted
// scenario, so "times" counts again from the new one.
bool State::ApplyLocked(json scenario, std::string* error) {
  if (!CheckScenario(scenario, error)) return false;
  if (scenario.contains("faults")) {
    if (!CheckRules(scenario["faults"], error)) return false;
    faults_ = scenario["faults"];
    fail_counts_.clear();
    ++rules_generation_;
  }
  override_counts_.clear();
  // Readers that already took the old pointer from Scenario() keep that snapshot.
  scenario_ = std::make_shared<const json>(std::move(scenario));
  return true;
}

bool State::SetScenario(json scenario, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ApplyLocked(std::move(scenario), error);
}

bool State::PatchScenario(const json& patch, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Merging a copy while holding the lock keeps two concurrent patches from losing each other's
  // changes. merge_patch removes any member whose patch value is null.
  json merged = *scenario_;
  merged.merge_patch(patch);
  return ApplyLocked(std::move(merged), error);
}

bool State::Reload(std::string* error) {
  if (scenario_file_.empty()) return true;
  // The file is read and parsed before the lock is taken, so a slow read never holds up requests.
  std::ifstream in(scenario_file_, std::ios::binary);
  if (!in) {
    *error = "cannot read scenario " + scenario_file_;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  json scenario = json::parse(text.str(), nullptr, false);
  if (scenario.is_discarded()) {
    *error = "scenario " + scenario_file_ + " is not valid JSON";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!scenario.contains("faults")) scenario["faults"] = json::object();  // a reload resets them
  return ApplyLocked(std::move(scenario), error);
}

bool State::SetFaults(const json& rules, std::string* error) {
  if (!CheckRules(rules, error)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = json::object();
  for (const auto& [key, rule] : rules.items()) {
    if (!rule.is_null()) faults_[key] = rule;
  }
  fail_counts_.clear();
  ++rules_generation_;
  return true;
}

// Each named key is replaced as a whole rather than switch by switch, or erased when its value is
// null, and only that key's fail counter restarts. The generation moves even for an empty patch.
bool State::PatchFaults(const json& rules, std::string* error) {
  if (!CheckRules(rules, error)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [key, rule] : rules.items()) {
    if (rule.is_null()) {
      faults_.erase(key);
    } else {
      faults_[key] = rule;
    }
    fail_counts_.erase(key);
  }
  ++rules_generation_;
  return true;
}

uint64_t State::RulesGeneration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rules_generation_;
}

std::shared_ptr<const json> State::Scenario() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return scenario_;
}

json State::Faults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_;
}

// "*" is merged first and the file's own rule second, so the file's switches win. The counter
// belongs to the last rule that names fail_first. For example, with only "*" {fail_first:3}, all
// files share one counter and just the first three requests overall fail. A file rule with
// fail_first 0 turns failing off for that file.
FaultRule State::RuleFor(const std::string& file, bool* fail_now) {
  std::lock_guard<std::mutex> lock(mutex_);
  FaultRule rule;
  std::string fail_key;  // the rule whose "fail_first" applies, and so whose counter counts
  if (faults_.contains("*")) {
    MergeRule(faults_["*"], &rule);
    if (faults_["*"].contains("fail_first")) fail_key = "*";
  }
  if (faults_.contains(file)) {
    MergeRule(faults_[file], &rule);
    if (faults_[file].contains("fail_first")) fail_key = file;
  }
  *fail_now = false;
  if (!fail_key.empty() && rule.fail_first > 0) {
    int& count = fail_counts_[fail_key];
    // With fail_first 2, the first request finds count 0 and fails, and the second finds 1 and
    // fails. The third finds 2 and passes, as does every later request until the counter is reset.
    if (count < rule.fail_first) {
      ++count;
      *fail_now = true;
    }
  }
  return rule;
}

std::optional<ServiceOverride> State::TakeOverride(const std::string& service) {
  std::lock_guard<std::mutex> lock(mutex_);
  const json& s = *scenario_;
  if (!s.contains("responses") || !s["responses"].contains(service)) return std::nullopt;
  const json& r = s["responses"][service];
  // Without "times" the override applies to every request. With times 2 it applies to the first
  // two requests and then the generated answer returns; with times 0 it never applies.
  if (r.contains("times")) {
    int& used = override_counts_[service];
    if (used >= r["times"].get<int>()) return std::nullopt;
    ++used;
  }
  ServiceOverride out;
  out.status = r.value("status", 200);
  out.body = r.contains("body") ? r["body"] : json("");
  if (r.contains("headers")) out.headers = r["headers"];
  out.delay_ms = r.value("delay_ms", 0);
  return out;
}

}  // namespace backend
