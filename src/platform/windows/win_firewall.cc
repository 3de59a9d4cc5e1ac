// The firewall rules through the Windows Firewall policy (INetFwPolicy2). A rule's id on this
// host is its name: the policy finds rules by name, and has no other key to give.

#include "platform/windows/win_util.h"  // first: windows.h before any system header

#include <netfw.h>
#include <objbase.h>
#include <oleauto.h>

#include "platform/windows/win_machine.h"

namespace platform {
namespace {

// Releases a COM interface when it goes out of scope.
template <typename T>
class Com {
 public:
  ~Com() {
    if (p_ != nullptr) p_->Release();
  }
  T** out() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// Owns one BSTR. SysFreeString accepts null, so an empty Bstr destructs without harm.
class Bstr {
 public:
  explicit Bstr(std::string_view text) : b_(SysAllocString(win::Wide(text).c_str())) {}
  Bstr() = default;
  ~Bstr() { SysFreeString(b_); }
  BSTR get() const { return b_; }
  BSTR* out() { return &b_; }
  std::string text() const { return b_ != nullptr ? win::Narrow(b_) : std::string(); }

 private:
  BSTR b_ = nullptr;
};

// COM for the calling thread, for the life of one call.
class ComScope {
 public:
  // Both S_OK and S_FALSE, meaning the thread was already initialised, count as success and are
  // balanced by CoUninitialize. A failure such as a thread in another apartment mode is never
  // balanced.
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }

 private:
  HRESULT hr_;
};

WinError FromHresult(HRESULT hr) {
  if (SUCCEEDED(hr)) return kErrorSuccess;
  // Win32 errors wrapped in an HRESULT unwrap to their code; for example,
  // HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) gives ERROR_ACCESS_DENIED. Every other failure becomes
  // kErrorGenFailure.
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return HRESULT_CODE(hr);
  return kErrorGenFailure;
}

WinError OpenRules(Com<INetFwRules>* rules) {
  Com<INetFwPolicy2> policy;
  HRESULT hr = CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER,
                                __uuidof(INetFwPolicy2), reinterpret_cast<void**>(policy.out()));
  if (FAILED(hr)) return FromHresult(hr);
  // The policy is released on return, while rules holds its own reference to the collection.
  return FromHresult(policy->get_Rules(rules->out()));
}

// The property writes stop at the first failure, and properties set before it stay set. Profiles
// are matched as substrings: any "All" gives every profile, "Domain,Public" gives Domain | Public,
// and text with no known word gives 0.
WinError Describe(INetFwRule* target, const FirewallRule& rule) {
  HRESULT hr = target->put_Name(Bstr(rule.name).get());
  if (SUCCEEDED(hr)) hr = target->put_ApplicationName(Bstr(rule.application).get());
  if (SUCCEEDED(hr)) hr = target->put_Action(rule.allow ? NET_FW_ACTION_ALLOW : NET_FW_ACTION_BLOCK);
  if (SUCCEEDED(hr)) {
    hr = target->put_Direction(rule.inbound ? NET_FW_RULE_DIR_IN : NET_FW_RULE_DIR_OUT);
  }
  if (SUCCEEDED(hr)) hr = target->put_Enabled(rule.enabled ? VARIANT_TRUE : VARIANT_FALSE);
  if (SUCCEEDED(hr)) {
    long profiles = NET_FW_PROFILE2_ALL;
    if (rule.profiles.find("All") == std::string::npos) {
      profiles = 0;
      if (rule.profiles.find("Domain") != std::string::npos) profiles |= NET_FW_PROFILE2_DOMAIN;
      if (rule.profiles.find("Private") != std::string::npos) profiles |= NET_FW_PROFILE2_PRIVATE;
      if (rule.profiles.find("Public") != std::string::npos) profiles |= NET_FW_PROFILE2_PUBLIC;
    }
    hr = target->put_Profiles(profiles);
  }
  return FromHresult(hr);
}

}  // namespace

std::optional<FirewallRule> WinMachine::FindFirewallRule(std::string_view name) const {
  ComScope com;
  Com<INetFwRules> rules;
  if (OpenRules(&rules) != kErrorSuccess) return std::nullopt;
  Com<INetFwRule> found;
  // A missing rule and a failure to open the policy both give nullopt.
  if (FAILED(rules->Item(Bstr(name).get(), found.out())) || found.get() == nullptr) {
    return std::nullopt;
  }
  FirewallRule rule;
  Bstr text;
  if (SUCCEEDED(found->get_Name(text.out()))) rule.name = text.text();
  rule.id = rule.name;
  Bstr application;
  if (SUCCEEDED(found->get_ApplicationName(application.out()))) rule.application = application.text();
  VARIANT_BOOL enabled = VARIANT_FALSE;
  if (SUCCEEDED(found->get_Enabled(&enabled))) rule.enabled = enabled != VARIANT_FALSE;
  NET_FW_ACTION action = NET_FW_ACTION_ALLOW;
  if (SUCCEEDED(found->get_Action(&action))) rule.allow = action == NET_FW_ACTION_ALLOW;
  NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_IN;
  if (SUCCEEDED(found->get_Direction(&direction))) rule.inbound = direction == NET_FW_RULE_DIR_IN;
  long profiles = NET_FW_PROFILE2_ALL;
  // A rule in every profile keeps FirewallRule's default profiles text. Otherwise the text is
  // built in Domain, Private, Public order, so Domain | Public gives "Domain,Public".
  if (SUCCEEDED(found->get_Profiles(&profiles)) && profiles != NET_FW_PROFILE2_ALL) {
    rule.profiles.clear();
    for (auto [bit, label] : {std::pair{NET_FW_PROFILE2_DOMAIN, "Domain"},
                              std::pair{NET_FW_PROFILE2_PRIVATE, "Private"},
                              std::pair{NET_FW_PROFILE2_PUBLIC, "Public"}}) {
      if (!(profiles & bit)) continue;
      if (!rule.profiles.empty()) rule.profiles += ",";
      rule.profiles += label;
    }
  }
  return rule;
}

WinError WinMachine::AddFirewallRule(const FirewallRule& rule) {
  ComScope com;
  Com<INetFwRules> rules;
  if (WinError rc = OpenRules(&rules)) return rc;
  Com<INetFwRule> created;
  HRESULT hr = CoCreateInstance(__uuidof(NetFwRule), nullptr, CLSCTX_INPROC_SERVER,
                                __uuidof(INetFwRule), reinterpret_cast<void**>(created.out()));
  if (FAILED(hr)) return FromHresult(hr);
  // The rule is fully described before Add, so the policy never holds it half set.
  if (WinError rc = Describe(created.get(), rule)) return rc;
  return FromHresult(rules->Add(created.get()));
}

WinError WinMachine::UpdateFirewallRule(const FirewallRule& rule) {
  ComScope com;
  Com<INetFwRules> rules;
  if (WinError rc = OpenRules(&rules)) return rc;
  Com<INetFwRule> found;
  // The lookup uses id and falls back to name when id is empty. Since id equals the name on this
  // host, a different rule.name makes Describe rename the rule.
  HRESULT hr = rules->Item(Bstr(rule.id.empty() ? rule.name : rule.id).get(), found.out());
  if (FAILED(hr) || found.get() == nullptr) return kErrorFileNotFound;
  return Describe(found.get(), rule);
}

WinError WinMachine::RemoveFirewallRule(std::string_view name) {
  ComScope com;
  Com<INetFwRules> rules;
  if (WinError rc = OpenRules(&rules)) return rc;
  // INetFwRules::Remove takes one rule of the name per call.
  for (int guard = 0; guard < 1000; ++guard) {
    Com<INetFwRule> found;
    if (FAILED(rules->Item(Bstr(name).get(), found.out())) || found.get() == nullptr) {
      return kErrorSuccess;
    }
    if (HRESULT hr = rules->Remove(Bstr(name).get()); FAILED(hr)) return FromHresult(hr);
  }
  return kErrorSuccess;
}

}  // namespace platform
