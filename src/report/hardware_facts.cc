/*
 * Supplies the hardware facts behind the device identifier. MachineHardwareFacts takes the
 * machine's raw facts JSON and wraps it in MachineFacts, whose three getters use a pinned key when
 * it is present and probe the host otherwise. A present key always wins, even when malformed: a
 * non-array adapter list gives no adapters, a non-object disk entry gives nullopt and a non-string
 * brand gives "". Host probing walks getifaddrs and sysfs for adapters, tries ATA IDENTIFY on
 * every disk before any sysfs lookup, and reads the brand from the CPUID extended leaves. Nothing
 * is cached, so each call probes again.
 */
#include "report/hardware_facts.h"

#include <cpuid.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/hdreg.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/current_machine.h"

namespace report {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Strips spaces, tabs, CR, LF and zero bytes from both ends, so zero-padded fixed-width fields
// lose their padding as well.
std::string Trim(std::string text) {
  auto space = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0;
  };
  while (!text.empty() && space(text.back())) text.pop_back();
  size_t start = 0;
  while (start < text.size() && space(text[start])) ++start;
  return text.substr(start);
}

// Reads the whole file as bytes; a missing or unreadable file gives "", which callers treat the
// same as an empty value.
std::string ReadSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Accepts six groups of one or two hex digits joined by any single character, e.g.
// "02:fc:00:00:00:01" or "02-FC-00-00-00-01"; all eleven conversions must succeed, else false with
// mac untouched.
bool ParseMac(const std::string& text, std::array<uint8_t, 6>* mac) {
  unsigned v[6];
  char sep[5];
  if (std::sscanf(text.c_str(), "%2x%c%2x%c%2x%c%2x%c%2x%c%2x", &v[0], &sep[0], &v[1], &sep[1],
                  &v[2], &sep[2], &v[3], &sep[3], &v[4], &sep[4], &v[5]) != 11) {
    return false;
  }
  for (int i = 0; i < 6; ++i) (*mac)[i] = static_cast<uint8_t>(v[i]);
  return true;
}

// --- host ---------------------------------------------------------------------------------------

std::vector<NetworkAdapter> HostAdapters() {
  std::vector<NetworkAdapter> adapters;
  ifaddrs* list = nullptr;
  // A failing getifaddrs gives an empty list, not an error.
  if (getifaddrs(&list) != 0) return adapters;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // Only AF_PACKET entries carry the link-layer address; loopback is excluded.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_PACKET || (it->ifa_flags & IFF_LOOPBACK)) {
      continue;
    }
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    // Addresses of any other length are dropped, matching the 6-byte mac field.
    if (ll->sll_halen != 6) continue;
    const fs::path sys = fs::path("/sys/class/net") / it->ifa_name;
    // Only adapters backed by a device: the bridges, tunnels and traffic shapers that Linux adds
    // get fresh addresses at each boot and are not what the Windows adapter list shows.
    std::error_code ec;
    if (!fs::exists(sys / "device", ec)) continue;
    NetworkAdapter adapter;
    adapter.name = it->ifa_name;
    std::memcpy(adapter.mac.data(), ll->sll_addr, 6);
    // Hardware types other than PPP and Ethernet keep kAdapterTypeOther; an Ethernet-typed adapter
    // counts as wireless when sysfs shows a wireless or phy80211 entry.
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
    // A disk is skipped when its removable file reads "1"; an unreadable file reads as "" and
    // keeps the disk.
    if (ReadSmallFile(entry.path() / "removable") == "1\n") continue;
    disks.push_back(name);
  }
  // Lexical order, so "nvme0n1" sorts before "sda"; the cap keeps the first 16 after sorting.
  std::sort(disks.begin(), disks.end());
  if (disks.size() > 16) disks.resize(16);
  return disks;
}

// IDENTIFY strings: each 16-bit word holds two characters, high byte first.
std::string IdentifyString(const uint16_t* words, int first, int last) {
  std::string text;
  for (int w = first; w <= last; ++w) {
    // E.g. the word 0x4142 gives "AB".
    text.push_back(static_cast<char>(words[w] >> 8));
    text.push_back(static_cast<char>(words[w] & 0xFF));
  }
  return Trim(text);
}

std::optional<DiskIdentity> IdentifyByAta(const std::string& disk) {
  // O_NONBLOCK lets the open succeed without waiting on the device; any failure returns nullopt so
  // HostDisk can fall back to sysfs.
  int fd = open(("/dev/" + disk).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  uint16_t words[256] = {};
  int r = ioctl(fd, HDIO_GET_IDENTITY, words);
  close(fd);
  if (r != 0) return std::nullopt;
  // ATA IDENTIFY layout: words 10–19 hold the 20-character serial, 27–46 the 40-character model
  // and 23–26 the 8-character firmware revision.
  DiskIdentity id{IdentifyString(words, 10, 19), IdentifyString(words, 27, 46),
                  IdentifyString(words, 23, 26)};
  // A reply with neither serial nor model counts as no answer, so the next disk is tried.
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
    // A page of 4 bytes or fewer carries no text and leaves the serial empty.
    if (page.size() > 4) id.serial = Trim(page.substr(4));
  }
  id.model = Trim(ReadSmallFile(block / "device" / "model"));
  id.revision = Trim(ReadSmallFile(block / "device" / "firmware_rev"));
  // firmware_rev is tried first, then rev.
  if (id.revision.empty()) id.revision = Trim(ReadSmallFile(block / "device" / "rev"));
  if (id.serial.empty() && id.model.empty()) return std::nullopt;
  return id;
}

std::optional<DiskIdentity> HostDisk() {
  const std::vector<std::string> disks = HostDisks();
  // All disks are asked by ATA before any by sysfs, so an ATA answer from the second disk beats a
  // sysfs answer from the first.
  for (const std::string& disk : disks) {
    if (auto id = IdentifyByAta(disk)) return id;
  }
  for (const std::string& disk : disks) {
    if (auto id = IdentifyBySysfs(disk)) return id;
  }
  return std::nullopt;
}

std::string HostProcessorBrand() {
  unsigned eax, ebx, ecx, edx;
  // Leaf 0x80000000 reports the highest extended leaf; the brand needs leaves up to 0x80000004,
  // otherwise "".
  if (!__get_cpuid(0x80000000, &eax, &ebx, &ecx, &edx) || eax < 0x80000004) return "";
  // Three leaves of 16 bytes give 48 characters, plus one zero so the text always ends.
  char brand[49] = {};
  for (unsigned leaf = 0; leaf < 3; ++leaf) {
    __get_cpuid(0x80000002 + leaf, &eax, &ebx, &ecx, &edx);
    std::memcpy(brand + 16 * leaf, &eax, 4);
    std::memcpy(brand + 16 * leaf + 4, &ebx, 4);
    std::memcpy(brand + 16 * leaf + 8, &ecx, 4);
    std::memcpy(brand + 16 * leaf + 12, &edx, 4);
  }
  return std::string(brand);  // up to the first zero byte
}

// --- machine.json over the host -----------------------------------------------------------------

class MachineFacts final : public HardwareFacts {
 public:
  explicit MachineFacts(json raw) : raw_(std::move(raw)) {}

  std::vector<NetworkAdapter> Adapters() override {
    auto it = raw_.find("network_adapters");
    // An absent key means probe the host; a present key that is not an array means no adapters.
    if (it == raw_.end()) return HostAdapters();
    std::vector<NetworkAdapter> adapters;
    if (!it->is_array()) return adapters;
    for (const json& entry : *it) {
      if (!entry.is_object()) continue;
      NetworkAdapter adapter;
      adapter.name = entry.value("name", "");
      // A missing type defaults to Ethernet here, not to the struct's Other; entries whose mac
      // fails to parse are dropped.
      adapter.type = entry.value("type", kAdapterTypeEthernet);
      if (!ParseMac(entry.value("mac", ""), &adapter.mac)) continue;
      adapters.push_back(adapter);
    }
    return adapters;
  }

  std::optional<DiskIdentity> Disk() override {
    auto it = raw_.find("disk_identity");
    if (it == raw_.end()) return HostDisk();
    // Null or any other non-object pins "no disk".
    if (!it->is_object()) return std::nullopt;
    return DiskIdentity{it->value("serial", ""), it->value("model", ""), it->value("revision", "")};
  }

  std::string ProcessorBrand() override {
    auto it = raw_.find("processor_brand");
    if (it == raw_.end()) return HostProcessorBrand();
    return it->is_string() ? it->get<std::string>() : "";
  }

 private:
  json raw_;
};

}  // namespace

std::unique_ptr<HardwareFacts> MachineHardwareFacts() {
  json raw = platform::Current().Facts().raw;
  // A non-object raw value (e.g. null) becomes an empty object, so every getter falls back to the
  // host.
  if (!raw.is_object()) raw = json::object();
  return std::make_unique<MachineFacts>(std::move(raw));
}

}  // namespace report
