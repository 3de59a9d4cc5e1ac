/*
 * Keeps firewall rules as REG_SZ values under one HKLM key, reading and writing them only through
 * the Machine that FirewallPolicy holds. List enumerates the values, decodes each UTF-16LE string,
 * splits it into a version and fields, and maps the known fields into a FirewallRule; values that
 * are not text or have no version are skipped. Add and Update format a rule back into text, and
 * Update keeps the stored rule's version and unmanaged fields in place. Find and Remove list the
 * rules again on each call and compare names folded with FoldRegistryName. No state is kept
 * besides the machine reference.
 */
#include "platform/firewall.h"

#include <cstdio>
#include <random>
#include <utility>

#include "platform/registry_name.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr std::string_view kRulesKey =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\FirewallRules";
// Written only for a new rule; Update keeps whatever version the stored text carries.
constexpr std::string_view kDefaultVersion = "v2.30";

struct Field {
  std::string key;  // empty for a field without "=" (kept as it stands)
  std::string value;
};

// One rule text split into its fields, the version first.
struct RuleText {
  std::string version;
  std::vector<Field> fields;
};

// Case-insensitive, so "name=x" is read as the Name field.
bool IsKey(const Field& f, std::string_view key) { return EqualsIgnoreCase(f.key, key); }

// Splits "v2.30|Action=Allow|...|Name=x|". Fields this code does not know are kept, so a rule
// written by something else survives an Update. nullopt when the text does not start with a
// version ("v<major>.<minor>").
std::optional<RuleText> SplitRuleText(std::string_view text) {
  RuleText rule;
  size_t start = 0;
  bool first = true;
  // The "<=" visits the token after the last "|" too: "v2.30|Name=x|" yields "v2.30", "Name=x" and
  // an empty token, which is dropped below.
  while (start <= text.size()) {
    size_t end = text.find('|', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view token = text.substr(start, end - start);
    start = end + 1;
    if (first) {
      // Only the leading v and a length of two are checked: "v" is refused, "vX" is accepted and
      // kept as the version.
      if (token.size() < 2 || (token[0] != 'v' && token[0] != 'V')) return std::nullopt;
      rule.version = std::string(token);
      first = false;
      continue;
    }
    if (token.empty()) continue;  // the closing "|"
    const size_t eq = token.find('=');
    if (eq == std::string_view::npos) {
      // Written back by FormatRuleText as the bare token, with no "=".
      rule.fields.push_back({"", std::string(token)});
    } else {
      rule.fields.push_back({std::string(token.substr(0, eq)), std::string(token.substr(eq + 1))});
    }
  }
  if (first) return std::nullopt;
  return rule;
}

FirewallRule RuleFromText(std::string id, const RuleText& text) {
  FirewallRule rule;
  rule.id = std::move(id);
  std::string profiles;
  for (const Field& f : text.fields) {
    if (IsKey(f, "Name")) {
      rule.name = f.value;
    } else if (IsKey(f, "App")) {
      rule.application = f.value;
    } else if (IsKey(f, "Active")) {
      // Any value other than TRUE, in any case, reads as disabled.
      rule.enabled = EqualsIgnoreCase(f.value, "TRUE");
    } else if (IsKey(f, "Action")) {
      rule.allow = EqualsIgnoreCase(f.value, "Allow");
    } else if (IsKey(f, "Dir")) {
      // Every Dir value except Out counts as inbound.
      rule.inbound = !EqualsIgnoreCase(f.value, "Out");
    } else if (IsKey(f, "Profile")) {
      // Repeated Profile fields are joined: "Profile=Domain|Profile=Public" gives "Domain,Public",
      // the form FormatRuleText splits again.
      if (!profiles.empty()) profiles += ",";
      profiles += f.value;
    }
  }
  // A rule without Profile fields applies to every profile.
  rule.profiles = profiles.empty() ? "All" : profiles;
  return rule;
}

// The six keys FormatRuleText writes itself, so a previous field with one of them is dropped
// rather than written twice.
bool IsKnownKey(const Field& f) {
  for (std::string_view key : {"Action", "Active", "Dir", "Profile", "App", "Name"}) {
    if (IsKey(f, key)) return true;
  }
  return false;
}

// The rule's text. Fields of `previous` that this code does not manage are kept: those that stood
// before the profile, application and name (protocol, ports) stay before them, the rest
// (description, context) after, which is where Windows writes them.
WinError FormatRuleText(const FirewallRule& rule, const RuleText* previous, std::string* text) {
  if (rule.name.empty()) return kErrorInvalidParameter;
  // The text has no escape for "|": a name or path holding one would split into other fields.
  if (rule.name.find('|') != std::string::npos || rule.application.find('|') != std::string::npos ||
      rule.profiles.find('|') != std::string::npos) {
    return kErrorInvalidParameter;
  }
  std::vector<std::string> profiles;
  // Empty or "All" writes no Profile field, which RuleFromText reads back as All.
  if (!rule.profiles.empty() && !EqualsIgnoreCase(rule.profiles, "All")) {
    size_t start = 0;
    // Each comma part is trimmed and its case normalised: "private, PUBLIC" gives Profile=Private
    // and Profile=Public; an empty part, as from a trailing comma, fails the whole call.
    while (start <= rule.profiles.size()) {
      size_t end = rule.profiles.find(',', start);
      if (end == std::string::npos) end = rule.profiles.size();
      std::string_view p = std::string_view(rule.profiles).substr(start, end - start);
      while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
      while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
      start = end + 1;
      if (EqualsIgnoreCase(p, "Domain")) {
        profiles.emplace_back("Domain");
      } else if (EqualsIgnoreCase(p, "Private")) {
        profiles.emplace_back("Private");
      } else if (EqualsIgnoreCase(p, "Public")) {
        profiles.emplace_back("Public");
      } else {
        return kErrorInvalidParameter;
      }
    }
  }

  std::vector<const Field*> before, after;
  if (previous) {
    // Unmanaged fields keep their side of the first Profile, App or Name: for
    // "v2.30|Action=Allow|Protocol=6|Name=x|Desc=y|", Protocol goes before the profiles and Desc
    // after the name.
    bool reached_managed = false;
    for (const Field& f : previous->fields) {
      if (IsKey(f, "Profile") || IsKey(f, "App") || IsKey(f, "Name")) reached_managed = true;
      if (IsKnownKey(f)) continue;
      (reached_managed ? after : before).push_back(&f);
    }
  }
  auto append = [text](std::string_view key, std::string_view value) {
    text->append(key);
    if (!key.empty()) text->push_back('=');
    text->append(value);
    text->push_back('|');
  };
  text->clear();
  // A previous rule's version is kept, whatever its case.
  text->append(previous ? previous->version : std::string(kDefaultVersion));
  text->push_back('|');
  append("Action", rule.allow ? "Allow" : "Block");
  append("Active", rule.enabled ? "TRUE" : "FALSE");
  append("Dir", rule.inbound ? "In" : "Out");
  for (const Field* f : before) append(f->key, f->value);
  for (const std::string& p : profiles) append("Profile", p);
  if (!rule.application.empty()) append("App", rule.application);
  append("Name", rule.name);
  for (const Field* f : after) append(f->key, f->value);
  return kErrorSuccess;
}

// REG_SZ bytes to text, without the terminating NUL (and anything after a NUL).
std::optional<std::string> TextOf(const RegValue& value) {
  if (value.type != RegType::kSz && value.type != RegType::kExpandSz) return std::nullopt;
  std::u16string units;
  for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
    // Units are little-endian byte pairs; an odd final byte is ignored.
    const char16_t unit = static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  return Utf16ToUtf8(units);
}

std::string NewRuleId() {
  std::random_device rd;
  // Two 32-bit draws from random_device seed the 64-bit generator.
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  const uint64_t hi = gen(), lo = gen();
  char buf[40];
  // Uppercase hex in braces, with the version nibble set to 4 and the top two bits of the fourth
  // group set to binary 10.
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF),
                static_cast<unsigned>((hi & 0x0FFF) | 0x4000),  // version 4
                static_cast<unsigned>(((lo >> 48) & 0x3FFF) | 0x8000),
                static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return buf;
}

}  // namespace

std::vector<FirewallRule> FirewallPolicy::List() const {
  std::vector<std::pair<std::string, RegValue>> values;
  std::vector<FirewallRule> rules;
  // Any enumeration failure yields an empty list, not only a missing key.
  if (machine_.RegEnumValues(Hive::kLocalMachine, kRulesKey, &values) != kErrorSuccess) {
    return rules;  // no rules key yet: no rules
  }
  for (auto& [id, value] : values) {
    const std::optional<std::string> text = TextOf(value);
    if (!text) continue;
    const std::optional<RuleText> parsed = SplitRuleText(*text);
    if (!parsed) continue;  // not a rule this firewall could read either
    rules.push_back(RuleFromText(id, *parsed));
  }
  return rules;
}

std::optional<FirewallRule> FirewallPolicy::Find(std::string_view name) const {
  const std::string wanted = FoldRegistryName(name);
  // The first match in enumeration order wins when several rules share a folded name.
  for (FirewallRule& rule : List()) {
    if (FoldRegistryName(rule.name) == wanted) return std::move(rule);
  }
  return std::nullopt;
}

WinError FirewallPolicy::Add(const FirewallRule& rule) {
  std::string text;
  if (WinError err = FormatRuleText(rule, nullptr, &text); err != kErrorSuccess) return err;
  if (WinError err = machine_.RegCreateKey(Hive::kLocalMachine, kRulesKey); err != kErrorSuccess) {
    return err;
  }
  // A caller's id must be unused; a generated id is not checked against existing values.
  std::string id = rule.id;
  if (id.empty()) {
    id = NewRuleId();
  } else if (machine_.RegQueryValue(Hive::kLocalMachine, kRulesKey, id, nullptr) == kErrorSuccess) {
    return kErrorAlreadyExists;
  }
  return machine_.RegSetValue(Hive::kLocalMachine, kRulesKey, id, {RegType::kSz, ToRegSz(text)});
}

WinError FirewallPolicy::Update(const FirewallRule& rule) {
  if (rule.id.empty()) return kErrorInvalidParameter;
  RegValue current;
  // An unknown id fails here, so Update never creates a rule.
  if (WinError err = machine_.RegQueryValue(Hive::kLocalMachine, kRulesKey, rule.id, &current);
      err != kErrorSuccess) {
    return err;
  }
  std::optional<RuleText> previous;
  // Stored data that is not text or has no version is replaced as a new rule would be: default
  // version, no kept fields.
  if (std::optional<std::string> old_text = TextOf(current)) previous = SplitRuleText(*old_text);
  std::string text;
  if (WinError err = FormatRuleText(rule, previous ? &*previous : nullptr, &text);
      err != kErrorSuccess) {
    return err;
  }
  return machine_.RegSetValue(Hive::kLocalMachine, kRulesKey, rule.id,
                              {RegType::kSz, ToRegSz(text)});
}

// Like the firewall's own Remove, a name that matches no rule is not an error.
WinError FirewallPolicy::Remove(std::string_view name) {
  const std::string wanted = FoldRegistryName(name);
  WinError result = kErrorSuccess;
  for (const FirewallRule& rule : List()) {
    if (FoldRegistryName(rule.name) != wanted) continue;
    const WinError err = machine_.RegDeleteValue(Hive::kLocalMachine, kRulesKey, rule.id);
    // Deleting continues past failures; the first error other than not-found is returned, and
    // not-found is accepted because the value may already have gone since List.
    if (err != kErrorSuccess && err != kErrorFileNotFound && result == kErrorSuccess) result = err;
  }
  return result;
}

}  // namespace platform
