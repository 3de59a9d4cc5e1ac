// The host machine's environment, firewall rules and linked-in resources.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/firewall.h"
#include "platform/linux/host_machine.h"
#include "platform/resources.h"

namespace platform {

std::optional<std::string> HostMachine::EnvironmentVariable(std::string_view name) const {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool HostMachine::StandardOutputIsTerminal() const { return isatty(STDOUT_FILENO) == 1; }

// The policy only reads through the machine here; it takes a mutable one because it also writes.
std::optional<FirewallRule> HostMachine::FindFirewallRule(std::string_view name) const {
  return FirewallPolicy(const_cast<HostMachine&>(*this)).Find(name);
}

WinError HostMachine::AddFirewallRule(const FirewallRule& rule) {
  return FirewallPolicy(*this).Add(rule);
}

WinError HostMachine::UpdateFirewallRule(const FirewallRule& rule) {
  return FirewallPolicy(*this).Update(rule);
}

WinError HostMachine::RemoveFirewallRule(std::string_view name) {
  return FirewallPolicy(*this).Remove(name);
}

std::optional<std::string_view> HostMachine::FindResource(std::string_view type,
                                                          uint32_t id) const {
  return platform::FindResource(type, id);
}

}  // namespace platform
