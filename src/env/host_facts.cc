#include "env/host_facts.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace env {
namespace {

struct HostCpu {
  uint32_t max_leaf = 0;
  std::string vendor_id;
  std::string brand;
  bool vmx = false;
  bool svm = false;
};

HostCpu QueryCpuid() {
  HostCpu cpu;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(0, a, b, c, d);
  cpu.max_leaf = a;
  char vendor[13] = {};
  std::memcpy(vendor, &b, 4);
  std::memcpy(vendor + 4, &d, 4);
  std::memcpy(vendor + 8, &c, 4);
  cpu.vendor_id = vendor;
  if (cpu.max_leaf >= 1) {
    __cpuid(1, a, b, c, d);
    cpu.vmx = (c >> 5) & 1;
  }
  __cpuid(0x80000000, a, b, c, d);
  unsigned max_extended = a;
  if (max_extended >= 0x80000001) {
    __cpuid(0x80000001, a, b, c, d);
    cpu.svm = (c >> 2) & 1;
  }
  if (max_extended >= 0x80000004) {
    char brand[49] = {};
    for (unsigned i = 0; i < 3; ++i) {
      __cpuid(0x80000002 + i, a, b, c, d);
      std::memcpy(brand + i * 16, &a, 4);
      std::memcpy(brand + i * 16 + 4, &b, 4);
      std::memcpy(brand + i * 16 + 8, &c, 4);
      std::memcpy(brand + i * 16 + 12, &d, 4);
    }
    if (brand[0] != '\0') cpu.brand = brand;  // up to the first zero byte
  }
#endif
  return cpu;
}

bool CpuinfoHasFlag(const char* flag) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::string word;
    while (words >> word) {
      if (word == flag) return true;
    }
    return false;
  }
  return false;
}

bool FirmwareVirtualizationEnabled() {
  struct stat st;
  if (::stat("/dev/kvm", &st) == 0) return true;
  return CpuinfoHasFlag("vmx") || CpuinfoHasFlag("svm");
}

uint32_t HostArchitecture() {
#if defined(__x86_64__)
  return 9;
#elif defined(__aarch64__)
  return 12;
#elif defined(__i386__)
  return 0;
#elif defined(__arm__)
  return 5;
#else
  return 0xFFFF;
#endif
}

std::optional<uint64_t> InstalledKibFromSysfs() {
  std::ifstream size_file("/sys/devices/system/memory/block_size_bytes");
  std::string hex;
  if (!(size_file >> hex)) return std::nullopt;
  uint64_t block = std::stoull(hex, nullptr, 16);
  DIR* dir = ::opendir("/sys/devices/system/memory");
  if (dir == nullptr) return std::nullopt;
  uint64_t blocks = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, "memory", 6) != 0) continue;
    std::ifstream online(std::string("/sys/devices/system/memory/") + entry->d_name + "/online");
    int value = 0;
    if (online >> value && value == 1) ++blocks;
  }
  ::closedir(dir);
  if (blocks == 0) return std::nullopt;
  return blocks * block / 1024;
}

template <typename T>
void Pin(const nlohmann::json& object, const char* key, T* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  try {
    *out = it->get<T>();
  } catch (const nlohmann::json::exception&) {
    // A mistyped pin does not decide; the host answers.
  }
}

const nlohmann::json& Section(const platform::MachineFacts& facts, const char* name) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (!facts.raw.is_object()) return kEmpty;
  auto it = facts.raw.find(name);
  return it != facts.raw.end() && it->is_object() ? *it : kEmpty;
}

}  // namespace

CpuFacts ReadCpuFacts(const platform::MachineFacts& facts) {
  const nlohmann::json& pinned = Section(facts, "cpu");
  HostCpu host = QueryCpuid();
  CpuFacts cpu;
  cpu.max_leaf = host.max_leaf;
  cpu.vendor_id = host.vendor_id;
  cpu.brand = host.brand;
  cpu.vmx = host.vmx;
  cpu.svm = host.svm;
  Pin(pinned, "max_leaf", &cpu.max_leaf);
  Pin(pinned, "vendor_id", &cpu.vendor_id);
  // The device identity reads the same pin under its own name.
  if (facts.raw.is_object() && facts.raw.contains("processor_brand")) {
    Pin(facts.raw, "processor_brand", &cpu.brand);
  }
  Pin(pinned, "brand", &cpu.brand);
  Pin(pinned, "vmx", &cpu.vmx);
  Pin(pinned, "svm", &cpu.svm);
  if (pinned.contains("firmware_virtualization")) {
    Pin(pinned, "firmware_virtualization", &cpu.firmware_virtualization);
  } else {
    cpu.firmware_virtualization = FirmwareVirtualizationEnabled();
  }
  cpu.architecture = HostArchitecture();
  Pin(pinned, "architecture", &cpu.architecture);
  cpu.threads = std::thread::hardware_concurrency();
  Pin(pinned, "threads", &cpu.threads);
  return cpu;
}

MemoryFacts ReadMemoryFacts(const platform::MachineFacts& facts) {
  const nlohmann::json& pinned = Section(facts, "memory");
  MemoryFacts memory;
  if (auto it = pinned.find("installed_kib"); it != pinned.end()) {
    if (it->is_number_unsigned()) memory.installed_kib = it->get<uint64_t>();
  } else {
    memory.installed_kib = InstalledKibFromSysfs();
  }
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) {
    memory.total_bytes = static_cast<uint64_t>(info.totalram) * info.mem_unit;
  }
  Pin(pinned, "total_bytes", &memory.total_bytes);
  return memory;
}

int64_t PhysicalMemoryGib(const MemoryFacts& memory) {
  if (memory.installed_kib && (*memory.installed_kib >> 20) != 0) {
    return static_cast<int64_t>(*memory.installed_kib >> 20);
  }
  constexpr uint64_t kGib = uint64_t{1} << 30;
  return static_cast<int64_t>((memory.total_bytes + kGib - 1) / kGib);
}

}  // namespace env
