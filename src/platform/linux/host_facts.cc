// Facts the host answers for the whole machine — processor, memory, network adapters, disk
// identity — with machine.json's pins laid over them member by member.

#include <cpuid.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/hdreg.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/linux/host_machine.h"
#include "platform/machine_pins.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// --- processor ----------------------------------------------------------------------------------

CpuFacts QueryCpuid() {
  // Fields stay at their defaults on other architectures, and also when a leaf lies beyond the
  // reported maximum.
  CpuFacts cpu;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(0, a, b, c, d);
  cpu.max_leaf = a;
  char vendor[13] = {};
  // The 12-byte vendor string is stored in EBX, EDX, ECX order, not EBX, ECX, EDX.
  std::memcpy(vendor, &b, 4);
  std::memcpy(vendor + 4, &d, 4);
  std::memcpy(vendor + 8, &c, 4);
  cpu.vendor_id = vendor;
  if (cpu.max_leaf >= 1) {
    __cpuid(1, a, b, c, d);
    cpu.vmx = (c >> 5) & 1;
    cpu.aes = (c >> 25) & 1;
    cpu.movbe = (c >> 22) & 1;
    bool ymm_state = false;
    if ((c >> 27) & 1) {  // OSXSAVE: XGETBV reads which register state the system saves
      unsigned xcr0_low = 0, xcr0_high = 0;
      __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
      ymm_state = (xcr0_low & 6) == 6;  // SSE and AVX state
    }
    // AVX counts only when both the CPU bit and the system's saved YMM state agree; without OS
    // support the registers are unusable.
    cpu.avx = ymm_state && ((c >> 28) & 1);
    // AVX2 is read only when AVX itself is usable, so a system without YMM state reports neither.
    if (cpu.avx && cpu.max_leaf >= 7) {
      __cpuid_count(7, 0, a, b, c, d);
      cpu.avx2 = (b >> 5) & 1;
    }
  }
  // Extended leaves have their own maximum, read from 0x80000000, separate from the basic leaf
  // limit.
  __cpuid(0x80000000, a, b, c, d);
  unsigned max_extended = a;
  if (max_extended >= 0x80000001) {
    __cpuid(0x80000001, a, b, c, d);
    cpu.svm = (c >> 2) & 1;
  }
  if (max_extended >= 0x80000004) {
    // Three leaves of 16 bytes each fill 48 bytes; the 49th stays zero so the string always
    // terminates.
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

// Only the first "flags" line is examined, which belongs to the first listed processor; a missing
// file yields false.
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
  // An existing /dev/kvm counts as enabled on its own, without any flag check.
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

// --- memory -------------------------------------------------------------------------------------

std::optional<uint64_t> InstalledKibFromSysfs() {
  std::ifstream size_file("/sys/devices/system/memory/block_size_bytes");
  std::string hex;
  // The block size is written in hex without a prefix, so it is parsed with SCNx64.
  if (!(size_file >> hex)) return std::nullopt;
  uint64_t block = 0;
  if (std::sscanf(hex.c_str(), "%" SCNx64, &block) != 1) return std::nullopt;
  DIR* dir = ::opendir("/sys/devices/system/memory");
  if (dir == nullptr) return std::nullopt;
  // A large machine has hundreds of blocks and every start-up that reports the machine reads them
  // all, so each "online" file is read with one openat and one read rather than a stream.
  uint64_t blocks = 0;
  while (dirent* entry = ::readdir(dir)) {
    // Entries such as "memory0" and "memory42" are matched by prefix; other names in the directory
    // are ignored.
    if (std::strncmp(entry->d_name, "memory", 6) != 0) continue;
    const std::string online = std::string(entry->d_name) + "/online";
    int fd = ::openat(::dirfd(dir), online.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char value[4] = {};
    // An "online" file starting with '1' counts that block; blocks that are offline or unreadable
    // add nothing.
    if (::read(fd, value, sizeof value) >= 1 && value[0] == '1') ++blocks;
    ::close(fd);
  }
  ::closedir(dir);
  if (blocks == 0) return std::nullopt;
  // Example: block size 8000000 hex is 134217728 bytes; 64 online blocks give 8589934592 bytes,
  // which is 8388608 KiB.
  return blocks * block / 1024;
}

// --- adapters and disks -------------------------------------------------------------------------

std::string Trim(std::string text) {
  // NUL counts as space too, which strips the zero padding found in IDENTIFY words and sysfs
  // attributes.
  auto space = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0;
  };
  while (!text.empty() && space(text.back())) text.pop_back();
  size_t start = 0;
  while (start < text.size() && space(text[start])) ++start;
  return text.substr(start);
}

std::string ReadSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool ParseMac(const std::string& text, std::array<uint8_t, 6>* mac) {
  unsigned v[6];
  char sep[5];
  // All eleven conversions must succeed, so "00:1a:2b:3c:4d:5e" parses but a five-byte address
  // fails; any single character is accepted as a separator.
  if (std::sscanf(text.c_str(), "%2x%c%2x%c%2x%c%2x%c%2x%c%2x", &v[0], &sep[0], &v[1], &sep[1],
                  &v[2], &sep[2], &v[3], &sep[3], &v[4], &sep[4], &v[5]) != 11) {
    return false;
  }
  for (int i = 0; i < 6; ++i) (*mac)[i] = static_cast<uint8_t>(v[i]);
  return true;
}

std::vector<NetworkAdapter> HostAdapters() {
  std::vector<NetworkAdapter> adapters;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return adapters;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // Only AF_PACKET entries carry a link-layer address; loopback has no hardware behind it.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET || (it->ifa_flags & IFF_LOOPBACK)) {
      continue;
    }
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    // Only 6-byte hardware addresses fit NetworkAdapter's MAC, so anything else is skipped.
    if (ll->sll_halen != 6) continue;
    const fs::path sys = fs::path("/sys/class/net") / it->ifa_name;
    // Only adapters backed by a device: the bridges, tunnels and traffic shapers that Linux adds
    // get fresh addresses at each boot and are not what the Windows adapter list shows.
    std::error_code ec;
    if (!fs::exists(sys / "device", ec)) continue;
    NetworkAdapter adapter;
    adapter.name = it->ifa_name;
    std::memcpy(adapter.mac.data(), ll->sll_addr, 6);
    // Hardware types other than PPP and Ethernet keep NetworkAdapter's default type.
    if (ll->sll_hatype == ARPHRD_PPP) {
      adapter.type = kAdapterTypePpp;
    } else if (ll->sll_hatype == ARPHRD_ETHER) {
      adapter.type = fs::exists(sys / "wireless", ec) || fs::exists(sys / "phy80211", ec)
                         ? kAdapterTypeWireless
                         : kAdapterTypeEthernet;
    }
    adapters.push_back(adapter);
  }
  freeifaddrs(list);
  return adapters;
}

// Physical disks in name order (what Windows numbers PhysicalDrive0, 1, ...), at most 16.
std::vector<std::string> HostDisks() {
  std::vector<std::string> disks;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
    std::string name = entry.path().filename().string();
    if (!fs::exists(entry.path() / "device", ec)) continue;  // loop, ram, zram, dm-, md
    // The file content must be exactly "1\n" for a disk to be dropped, so a missing file keeps it.
    if (ReadSmallFile(entry.path() / "removable") == "1\n") continue;
    disks.push_back(name);
  }
  // The sort is by plain string order, so "nvme0n1" comes before "sda".
  std::sort(disks.begin(), disks.end());
  if (disks.size() > 16) disks.resize(16);
  return disks;
}

// IDENTIFY strings: each 16-bit word holds two characters, high byte first.
std::string IdentifyString(const uint16_t* words, int first, int last) {
  std::string text;
  // Example: the word 0x5744 yields 'W' then 'D'.
  for (int w = first; w <= last; ++w) {
    text.push_back(static_cast<char>(words[w] >> 8));
    text.push_back(static_cast<char>(words[w] & 0xFF));
  }
  return Trim(text);
}

std::optional<DiskIdentity> IdentifyByAta(const std::string& disk) {
  // A disk whose node cannot be opened (commonly without privileges) is skipped here, which leaves
  // it to the sysfs pass.
  int fd = open(("/dev/" + disk).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  uint16_t words[256] = {};
  int r = ioctl(fd, HDIO_GET_IDENTITY, words);
  // The descriptor is closed before r is checked, so it is released on both paths.
  close(fd);
  if (r != 0) return std::nullopt;
  // Words 10 to 19 give 20 characters, words 27 to 46 give 40, and words 23 to 26 give 8.
  DiskIdentity id{IdentifyString(words, 10, 19), IdentifyString(words, 27, 46),
                  IdentifyString(words, 23, 26)};
  // Both serial and model must be blank to reject a disk; a blank revision alone is accepted.
  if (id.serial.empty() && id.model.empty()) return std::nullopt;
  return id;
}

std::optional<DiskIdentity> IdentifyBySysfs(const std::string& disk) {
  const fs::path block = fs::path("/sys/block") / disk;
  DiskIdentity id;
  id.serial = Trim(ReadSmallFile(block / "device" / "serial"));              // NVMe
  if (id.serial.empty()) id.serial = Trim(ReadSmallFile(block / "serial"));  // virtio
  if (id.serial.empty()) {
    // SCSI and SATA disks: the unit serial number page (4-byte header, then the text).
    std::string page = ReadSmallFile(block / "device" / "vpd_pg80");
    // A page of 4 bytes or fewer holds no text, so the serial stays empty.
    if (page.size() > 4) id.serial = Trim(page.substr(4));
  }
  id.model = Trim(ReadSmallFile(block / "device" / "model"));
  id.revision = Trim(ReadSmallFile(block / "device" / "firmware_rev"));
  // Where "firmware_rev" is absent, "rev" is read instead.
  if (id.revision.empty()) id.revision = Trim(ReadSmallFile(block / "device" / "rev"));
  if (id.serial.empty() && id.model.empty()) return std::nullopt;
  return id;
}

std::optional<DiskIdentity> HostDisk() {
  const std::vector<std::string> disks = HostDisks();
  for (const std::string& disk : disks) {
    // Every disk gets an ATA try before any disk gets a sysfs try, so an ATA answer from a later
    // disk wins over a sysfs answer from an earlier one.
    if (auto id = IdentifyByAta(disk)) return id;
  }
  for (const std::string& disk : disks) {
    if (auto id = IdentifyBySysfs(disk)) return id;
  }
  return std::nullopt;
}

// --- pins ---------------------------------------------------------------------------------------

using machine_pins::Pin;
using machine_pins::Section;
using machine_pins::TopLevel;

}  // namespace

WinError HostMachine::QueryCpu(CpuFacts* out) const {
  // Each host value is filled in before its Pin call, so a pinned member replaces what the host
  // reported.
  const json& pinned = Section(facts_, "cpu");
  CpuFacts cpu = QueryCpuid();
  Pin(pinned, "max_leaf", &cpu.max_leaf);
  Pin(pinned, "vendor_id", &cpu.vendor_id);
  // The device identity's pin of the brand, under its own name; null pins "no brand".
  if (const json* brand = TopLevel(facts_, "processor_brand")) {
    cpu.brand = brand->is_string() ? brand->get<std::string>() : std::string();
  }
  Pin(pinned, "brand", &cpu.brand);
  Pin(pinned, "vmx", &cpu.vmx);
  Pin(pinned, "svm", &cpu.svm);
  // The host is probed only when no pin exists, so a pinned machine never stats /dev/kvm or reads
  // /proc/cpuinfo for this.
  if (pinned.contains("firmware_virtualization")) {
    Pin(pinned, "firmware_virtualization", &cpu.firmware_virtualization);
  } else {
    cpu.firmware_virtualization = FirmwareVirtualizationEnabled();
  }
  cpu.architecture = HostArchitecture();
  Pin(pinned, "architecture", &cpu.architecture);
  // hardware_concurrency returns 0 when the count is unknown; a "threads" pin replaces it.
  cpu.threads = std::thread::hardware_concurrency();
  Pin(pinned, "threads", &cpu.threads);
  Pin(pinned, "avx", &cpu.avx);
  Pin(pinned, "avx2", &cpu.avx2);
  Pin(pinned, "aes", &cpu.aes);
  Pin(pinned, "movbe", &cpu.movbe);
  // Either EPT or NPT in the flags line counts as second-level address translation.
  cpu.slat = CpuinfoHasFlag("ept") || CpuinfoHasFlag("npt");
  Pin(pinned, "slat", &cpu.slat);
  *out = std::move(cpu);
  return kErrorSuccess;
}

WinError HostMachine::QueryMemory(MemoryFacts* out) const {
  const json& pinned = Section(facts_, "memory");
  MemoryFacts memory;
  // A present key that is not an unsigned number leaves installed_kib unset, and the host is not
  // queried.
  if (auto it = pinned.find("installed_kib"); it != pinned.end()) {
    if (it->is_number_unsigned()) memory.installed_kib = it->get<uint64_t>();
  } else {
    memory.installed_kib = InstalledKibFromSysfs();
  }
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) {
    // sysinfo counts memory in units of mem_unit bytes, so the product gives bytes.
    memory.total_bytes = static_cast<uint64_t>(info.totalram) * info.mem_unit;
  }
  Pin(pinned, "total_bytes", &memory.total_bytes);
  *out = memory;
  return kErrorSuccess;
}

WinError HostMachine::QueryNetworkAdapters(std::vector<NetworkAdapter>* out) const {
  const json* pinned = TopLevel(facts_, "network_adapters");
  // With no pin the host list is used whole; when a pin exists, no host adapter appears.
  if (pinned == nullptr) {
    *out = HostAdapters();
    return kErrorSuccess;
  }
  out->clear();
  // A pin that is not an array yields an empty list, reported as success.
  if (!pinned->is_array()) return kErrorSuccess;
  for (const json& entry : *pinned) {
    if (!entry.is_object()) continue;
    NetworkAdapter adapter;
    adapter.name = entry.value("name", "");
    adapter.type = entry.value("type", kAdapterTypeEthernet);
    // An entry without a parsable MAC is dropped. A missing name gives an empty string and a
    // missing type gives Ethernet.
    if (!ParseMac(entry.value("mac", ""), &adapter.mac)) continue;
    out->push_back(adapter);
  }
  return kErrorSuccess;
}

WinError HostMachine::QueryDiskIdentity(DiskIdentity* out) const {
  const json* pinned = TopLevel(facts_, "disk_identity");
  std::optional<DiskIdentity> identity;
  // With no pin the host disks are queried. A pin that is an object supplies the identity, and any
  // other pin (null, say) leaves none.
  if (pinned == nullptr) {
    identity = HostDisk();
  } else if (pinned->is_object()) {
    identity = DiskIdentity{pinned->value("serial", ""), pinned->value("model", ""),
                            pinned->value("revision", "")};
  }
  // Having no identity is reported as file-not-found.
  if (!identity) return kErrorFileNotFound;
  *out = std::move(*identity);
  return kErrorSuccess;
}

WinError HostMachine::QueryScreen(ScreenFacts* out) const {
  const json& pinned = Section(facts_, "screen");
  ScreenFacts screen;
  Pin(pinned, "width", &screen.width);
  Pin(pinned, "height", &screen.height);
  Pin(pinned, "dpi_x", &screen.dpi_x);
  Pin(pinned, "dpi_y", &screen.dpi_y);
  *out = screen;
  // Screen facts come only from pins. An empty section still writes default members but reports
  // not supported.
  return pinned.empty() ? kErrorNotSupported : kErrorSuccess;
}

WinError HostMachine::QuerySecurityProducts(std::vector<std::string>* out) const {
  out->clear();
  const json* pinned = TopLevel(facts_, "security_products");
  // Only string entries are kept; a missing pin, or one that is not an array, reports not
  // supported with an empty list.
  if (pinned == nullptr || !pinned->is_array()) return kErrorNotSupported;
  for (const json& name : *pinned) {
    if (name.is_string()) out->push_back(name.get<std::string>());
  }
  return kErrorSuccess;
}

WinError HostMachine::QueryBoardVendor(std::string* out) const {
  out->clear();
  const json* pinned = TopLevel(facts_, "board_vendor");
  // With no pin, or one that is not a string, *out stays empty.
  if (pinned == nullptr || !pinned->is_string()) return kErrorNotSupported;
  *out = pinned->get<std::string>();
  return kErrorSuccess;
}

}  // namespace platform
