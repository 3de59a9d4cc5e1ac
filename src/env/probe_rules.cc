/*
 * Pure decision rules of the machine probes: each function maps text, CPUID values or version
 * numbers already gathered by callers to a tri-state kUnknown/kNo/kYes answer, a summed code or a
 * display string, with no I/O of its own.
 */
#include "env/probe_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace env {

int ParseHyperVState(std::string_view wmic_output) {
  if (wmic_output.find("FALSE") != std::string_view::npos) return kNo;
  if (wmic_output.find("TRUE") != std::string_view::npos) return kYes;
  return kUnknown;
}

std::string ParseBaseBoardVendor(std::string_view wmic_output) {
  std::string text;
  for (char c : wmic_output) {
    // Spaces inside the value go too, so "Manufacturer\r\nAcme Board\r\n" becomes "AcmeBoard".
    if (c != '\r' && c != '\n' && c != ' ') text.push_back(c);
  }
  constexpr std::string_view kWord = "Manufacturer";
  // Each search resumes where the last match was erased, so every occurrence is removed, not only
  // the first.
  for (size_t at = text.find(kWord); at != std::string::npos; at = text.find(kWord, at)) {
    text.erase(at, kWord.size());
  }
  return text;
}

int SecuritySoftwareCode(const std::vector<std::string>& display_names) {
  static const std::pair<std::string_view, int> kTable[] = {
      {"Harbix", 1}, {"360", 10}, {"金山", 100}, {"瑞星", 1000}, {"火绒", 10000},
  };
  std::set<int> counted;
  int sum = 0;
  for (const std::string& name : display_names) {
    for (const auto& [fragment, code] : kTable) {
      if (name.find(fragment) == std::string::npos) continue;
      // The set makes each code count once, however many names match it: fragments of codes 10, 10
      // and 1000 give 1010, not 1020.
      if (counted.insert(code).second) sum += code;
      break;
    }
  }
  return sum;
}

CpuVendor CpuVendorOf(uint32_t max_leaf, std::string_view vendor_id) {
  // A maximum leaf of 0 gives Unknown even when the vendor string is recognised.
  if (max_leaf < 1) return CpuVendor::kUnknown;
  if (vendor_id == "GenuineIntel") return CpuVendor::kIntel;
  if (vendor_id == "AuthenticAMD") return CpuVendor::kAmd;
  return CpuVendor::kOther;
}

const char* CpuVendorName(CpuVendor vendor) {
  switch (vendor) {
    case CpuVendor::kIntel:
      return "Intel";
    case CpuVendor::kAmd:
      return "AMD";
    case CpuVendor::kOther:
      return "Other";
    default:
      return "Unknown";
  }
}

int VtSupportOf(std::string_view vendor_id, bool vmx, bool svm) {
  if (vendor_id == "GenuineIntel") return vmx ? kYes : kNo;
  if (vendor_id == "AuthenticAMD") return svm ? kYes : kNo;
  return kUnknown;
}

int VtStateOf(int hyperv_state, int vt_support, bool firmware_enabled) {
  // A running hypervisor wins over everything: with hyperv_state kYes and vt_support kNo, the
  // answer is still kYes.
  if (hyperv_state == kYes) return kYes;
  if (vt_support == kUnknown) return kUnknown;
  return vt_support == kYes && firmware_enabled ? kYes : kNo;
}

const char* ArchitectureName(uint32_t code) {
  switch (code) {
    case 0:
      return "x86";
    case 5:
      return "ARM";
    case 6:
      return "IA64";
    case 9:
      return "x64";
    case 12:
      return "ARM64";
    default:
      return "Unknown";
  }
}

std::string NtVersionText(uint32_t major, uint32_t minor, uint32_t build) {
  // Only the low 16 bits of the build are kept, so a build of 0x10000 plus 19045 prints as 19045.
  return fmt::format("{}.{}.{}", major, minor, build & 0xFFFF);
}

}  // namespace env
