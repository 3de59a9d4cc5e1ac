#pragma once

// The machine's firewall rules, kept where Windows keeps them: one REG_SZ value per rule under
// HKLM\SYSTEM\CurrentControlSet\Services\SharedAccess\Parameters\FirewallPolicy\FirewallRules, the
// value name a rule id and the data the rule text
// ("v2.30|Action=Allow|Active=TRUE|Dir=In|App=C:\x.exe|Name=Pelorin Installer|").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"

namespace platform {

// The rules over a machine's registry. HostMachine answers its firewall operations with it; product
// code goes through the machine (Machine::AddFirewallRule, …) so that a test can make them fail.
class FirewallPolicy {
 public:
  explicit FirewallPolicy(Machine& machine) : machine_(machine) {}

  std::optional<FirewallRule> Find(std::string_view name) const;
  std::vector<FirewallRule> List() const;
  WinError Add(const FirewallRule& rule);
  WinError Update(const FirewallRule& rule);  // by id
  WinError Remove(std::string_view name);     // every rule of that name

 private:
  Machine& machine_;
};

}  // namespace platform
