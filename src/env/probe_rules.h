#pragma once

// The decision rules of the machine probes, separate from the queries that feed them, so that
// each rule can be checked against pinned inputs.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace env {

// Tri-state probe answers.
inline constexpr int kUnknown = -1;
inline constexpr int kNo = 0;
inline constexpr int kYes = 1;

// Output of "wmic path Win32_ComputerSystem get HypervisorPresent": "FALSE" anywhere → 0 (even
// when "TRUE" is there too), else "TRUE" → 1, else −1.
int ParseHyperVState(std::string_view wmic_output);

// Output of "wmic BaseBoard get Manufacturer": every CR, LF and space removed, then the word
// "Manufacturer" removed.
std::string ParseBaseBoardVendor(std::string_view wmic_output);

// Sum of the codes of the security products whose display names contain a known fragment
// ("Harbix" 1, "360" 10, "金山" 100, "瑞星" 1000, "火绒" 10000); each code counts once, and a name
// takes the first fragment of that order it contains.
int SecuritySoftwareCode(const std::vector<std::string>& display_names);

enum class CpuVendor { kUnknown = 0, kIntel = 1, kAmd = 2, kOther = 3 };
// Vendor from CPUID leaf 0: a maximum leaf below 1 → Unknown; "GenuineIntel" → Intel;
// "AuthenticAMD" → AMD; anything else → Other.
CpuVendor CpuVendorOf(uint32_t max_leaf, std::string_view vendor_id);
const char* CpuVendorName(CpuVendor vendor);  // "Unknown", "Intel", "AMD", "Other"

// Hardware virtualization from CPUID: Intel → VMX, AMD → SVM, any other vendor −1.
int VtSupportOf(std::string_view vendor_id, bool vmx, bool svm);

// 1 when a hypervisor runs; −1 when support is unknown; else 1 when supported and enabled in
// firmware, otherwise 0.
int VtStateOf(int hyperv_state, int vt_support, bool firmware_enabled);

// Processor architecture code of the system information: 0 "x86", 5 "ARM", 6 "IA64", 9 "x64",
// 12 "ARM64", anything else "Unknown".
const char* ArchitectureName(uint32_t code);

// "major.minor.build" with the build's high 16 bits cleared.
std::string NtVersionText(uint32_t major, uint32_t minor, uint32_t build);

}  // namespace env
