/*
 * Tests FirewallPolicy against a test machine's registry. Each rule is one REG_SZ value under
 * kRules, named by the rule id and holding bar-separated "Key=Value|" text after a version field.
 * RuleText reads that text back raw and PutRaw writes it raw, so a test can check the exact stored
 * form or feed in rules written elsewhere. Find and Remove match names in any letter case. Add
 * makes a braced uppercase GUID id when none is given, and Update rewrites only the fields the
 * rule models.
 */
#include "platform/firewall.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/text.h"
#include "support/test_machine.h"

namespace platform {
namespace {

// The HKLM subkey that holds one value per rule.
constexpr std::string_view kRules =
    "SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\FirewallRules";

class FirewallTest : public ::testing::Test {
 protected:
  // Decodes the stored value as UTF-16LE after checking it is REG_SZ and ends in a NUL code unit.
  std::string RuleText(const std::string& id) {
    RegValue value;
    EXPECT_EQ(tm_.machine().RegQueryValue(Hive::kLocalMachine, kRules, id, &value), kErrorSuccess);
    EXPECT_EQ(value.type, RegType::kSz);
    // end()[-2] and back() are the two bytes of the last UTF-16 unit; both must be zero for a
    // terminator.
    EXPECT_FALSE(value.data.size() < 2 || value.data.back() != 0 || value.data.end()[-2] != 0)
        << "rule text must carry its terminating NUL";
    std::u16string units;
    // Pairs bytes little-endian; the i + 1 bound drops a lone trailing byte instead of reading
    // past the end.
    for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
      units.push_back(static_cast<char16_t>(value.data[i] | value.data[i + 1] << 8));
    }
    while (!units.empty() && units.back() == 0) units.pop_back();
    return Utf16ToUtf8(units);
  }
  void PutRaw(const std::string& id, const RegValue& value) {
    // The key is created first so a raw value can be written before the policy has ever added a
    // rule.
    ASSERT_EQ(tm_.machine().RegCreateKey(Hive::kLocalMachine, kRules), kErrorSuccess);
    ASSERT_EQ(tm_.machine().RegSetValue(Hive::kLocalMachine, kRules, id, value), kErrorSuccess);
  }

  pelorin_test::TestMachine tm_;
  // Members initialise in declaration order, so policy_ is built on an already constructed tm_.
  FirewallPolicy policy_{tm_.machine()};
};

TEST_F(FirewallTest, AddFindUpdateAndRemoveTheInstallerRule) {
  // A missing rules key lists as empty rather than failing.
  EXPECT_TRUE(policy_.List().empty());  // no rules key yet
  FirewallRule rule;
  rule.name = "Pelorin Installer";
  rule.application = "C:\\Program Files\\Veltrix\\PelorinInstaller.exe";
  ASSERT_EQ(policy_.Add(rule), kErrorSuccess);

  std::optional<FirewallRule> found = policy_.Find("PELORIN installer");
  ASSERT_TRUE(found);
  EXPECT_TRUE(
      std::regex_match(found->id, std::regex(R"(\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\})")))
      << found->id;
  EXPECT_EQ(found->name, "Pelorin Installer");
  EXPECT_EQ(found->application, rule.application);
  EXPECT_TRUE(found->enabled && found->allow && found->inbound);
  EXPECT_EQ(found->profiles, "All");
  // With profiles "All" no Profile field is written, and the fields come out in a fixed order
  // ending with App and Name.
  EXPECT_EQ(RuleText(found->id),
            "v2.30|Action=Allow|Active=TRUE|Dir=In|"
            "App=C:\\Program Files\\Veltrix\\PelorinInstaller.exe|Name=Pelorin Installer|");

  found->application = "D:\\Other\\PelorinInstaller.exe";
  found->enabled = false;
  // Lower case and a space after the comma are accepted and normalised, so this reads back as
  // "Private,Public" and is stored as one Profile field each.
  found->profiles = "private, Public";
  ASSERT_EQ(policy_.Update(*found), kErrorSuccess);
  EXPECT_EQ(RuleText(found->id),
            "v2.30|Action=Allow|Active=FALSE|Dir=In|Profile=Private|Profile=Public|"
            "App=D:\\Other\\PelorinInstaller.exe|Name=Pelorin Installer|");
  const std::optional<FirewallRule> updated = policy_.Find("Pelorin Installer");
  ASSERT_TRUE(updated);
  EXPECT_FALSE(updated->enabled);
  EXPECT_EQ(updated->application, "D:\\Other\\PelorinInstaller.exe");
  EXPECT_EQ(updated->profiles, "Private,Public");

  ASSERT_EQ(policy_.Remove("pelorin INSTALLER"), kErrorSuccess);
  EXPECT_FALSE(policy_.Find("Pelorin Installer"));
  // Removing a name that has no rules left still reports success.
  EXPECT_EQ(policy_.Remove("Pelorin Installer"), kErrorSuccess);  // none left: not an error
}

TEST_F(FirewallTest, RemoveTakesEveryRuleOfTheNameOnly) {
  // Explicit ids are kept as given, which lets the duplicate check and the survivor check name
  // them.
  for (const char* id : {"{A}", "{B}", "{C}"}) {
    FirewallRule rule;
    rule.id = id;
    rule.name = std::string(id) == "{B}" ? "Other" : "Pelorin Installer";
    ASSERT_EQ(policy_.Add(rule), kErrorSuccess);
  }
  FirewallRule again;
  again.id = "{A}";
  again.name = "Dup";
  // A second Add with an existing id is refused even though its name differs.
  EXPECT_EQ(policy_.Add(again), kErrorAlreadyExists);

  ASSERT_EQ(policy_.Remove("Pelorin Installer"), kErrorSuccess);
  const std::vector<FirewallRule> left = policy_.List();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "{B}");
  EXPECT_EQ(left[0].name, "Other");
}

// A rule written elsewhere with version v2.31 keeps its version, its unknown fields (Protocol,
// LPort, Desc, EmbedCtxt) and even the bare "odd" entry, in place, through an Update that only
// flips Active.
TEST_F(FirewallTest, ReadsForeignRulesAndKeepsTheirUnknownFields) {
  const std::string foreign =
      "v2.31|Action=Block|Active=TRUE|Dir=Out|Protocol=6|LPort=8080|Profile=Domain|"
      "App=%SystemRoot%\\x.exe|Name=Foreign|Desc=keep me|EmbedCtxt=@x.dll,-1|odd|";
  PutRaw("Foreign-Out", {RegType::kSz, ToRegSz(foreign)});
  // A value without a version field, or one that is not REG_SZ, is skipped by List instead of
  // failing it.
  PutRaw("NotARule", {RegType::kSz, ToRegSz("Name=missing version|")});
  PutRaw("Number", {RegType::kDword, {1, 0, 0, 0}});

  const std::vector<FirewallRule> rules = policy_.List();
  ASSERT_EQ(rules.size(), 1u);
  const FirewallRule& rule = rules[0];
  EXPECT_EQ(rule.id, "Foreign-Out");
  EXPECT_EQ(rule.name, "Foreign");
  EXPECT_EQ(rule.application, "%SystemRoot%\\x.exe");
  EXPECT_FALSE(rule.allow);
  EXPECT_FALSE(rule.inbound);
  EXPECT_EQ(rule.profiles, "Domain");

  FirewallRule changed = rule;
  changed.enabled = false;
  ASSERT_EQ(policy_.Update(changed), kErrorSuccess);
  EXPECT_EQ(RuleText("Foreign-Out"),
            "v2.31|Action=Block|Active=FALSE|Dir=Out|Protocol=6|LPort=8080|Profile=Domain|"
            "App=%SystemRoot%\\x.exe|Name=Foreign|Desc=keep me|EmbedCtxt=@x.dll,-1|odd|");
}

// A bar inside a field would split it into extra fields; the path case would add a second Name
// field. A missing name or an unknown profile is refused as well.
TEST_F(FirewallTest, RefusesRulesTheTextCannotHold) {
  FirewallRule rule;
  rule.name = "Pelorin Installer";
  const struct {
    const char* what;
    std::string name, application, profiles;
  } cases[] = {
      {"bar in the path", "Pelorin Installer", "C:\\a|Name=Evil|x.exe", "All"},
      {"bar in the name", "Pelorin|Installer", "C:\\x.exe", "All"},
      {"no name", "", "C:\\x.exe", "All"},
      {"unknown profile", "Pelorin Installer", "C:\\x.exe", "Private,Work"},
  };
  for (const auto& c : cases) {
    FirewallRule bad;
    bad.name = c.name;
    bad.application = c.application;
    bad.profiles = c.profiles;
    EXPECT_EQ(policy_.Add(bad), kErrorInvalidParameter) << c.what;
  }
  // None of the refused Adds leaves a value behind.
  EXPECT_TRUE(policy_.List().empty());

  ASSERT_EQ(policy_.Add(rule), kErrorSuccess);
  FirewallRule stored = *policy_.Find("Pelorin Installer");
  stored.application = "C:\\a|b.exe";
  EXPECT_EQ(policy_.Update(stored), kErrorInvalidParameter);
  // A refused Update leaves the stored rule as it was; its application is still the empty one Add
  // stored.
  EXPECT_EQ(policy_.Find("Pelorin Installer")->application, "");

  FirewallRule missing = stored;
  missing.id = "{no-such-rule}";
  // Update never creates a rule: an unknown id gives kErrorFileNotFound.
  EXPECT_EQ(policy_.Update(missing), kErrorFileNotFound);
}

}  // namespace
}  // namespace platform
