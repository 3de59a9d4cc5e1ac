/*
 * Derives and keeps the device identifier. ComputeDeviceGuid fingerprints the chosen network
 * address, the disk identity and the processor brand with MD5, compares them with the [Profile]
 * record in the profile file, and either returns the stored GUID or hashes a new seed and rewrites
 * the record. ChooseMacAddress ranks adapters through RateAdapter's registry reads;
 * DeviceIdentifier runs the computation once per process, and WriteSvid copies its text into both
 * registry hives.
 */
#include "identity/device_id.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cctype>
#include <map>
#include <mutex>

#include "common/product_paths.h"
#include "common/registry.h"
#include "platform/current_machine.h"
#include "platform/text.h"

namespace identity {
namespace {

constexpr char kAdapterClassKey[] =
    "System\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr std::array<uint8_t, 6> kFallbackMac = {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};

// EVP_Digest fills the 16 bytes of an MD5 digest, exactly DeviceGuid's size; the reported length
// is not used.
DeviceGuid Md5(std::string_view text) {
  DeviceGuid digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_md5(), nullptr);
  return digest;
}

// MD5 of a fact's text as hex; "" for an unavailable fact.
std::string Fingerprint(const std::optional<std::string>& fact) {
  if (!fact) return "";
  DeviceGuid digest = Md5(*fact);
  return platform::HexEncode(digest.data(), digest.size());
}

// Checked before the stored GUID is parsed byte by byte: any other length or a non-hex character
// rejects the record.
bool IsHex32(const std::string& text) {
  if (text.size() != 32) return false;
  for (unsigned char c : text) {
    if (!std::isxdigit(c)) return false;
  }
  return true;
}

// The [Profile] section of an INI text, keys lower-cased; names compare without regard to case
// as the Windows profile functions do.
std::map<std::string, std::string> ReadProfileSection(const std::string& text) {
  std::map<std::string, std::string> values;
  bool in_section = false;
  size_t start = 0;
  // Running up to start == size also visits a last line without a newline; a trailing CR goes with
  // the trim.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    auto trim = [](std::string s) {
      while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
      size_t i = 0;
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      return s.substr(i);
    };
    line = trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      in_section = close != std::string::npos &&
                   platform::EqualsIgnoreCase(trim(line.substr(1, close - 1)), "Profile");
      continue;
    }
    size_t eq = line.find('=');
    if (!in_section || eq == std::string::npos) continue;
    std::string key = platform::ToLowerAscii(trim(line.substr(0, eq)));
    // When a key repeats, its first value wins: "config1=a" then "CONFIG1=b" keeps a.
    if (!values.count(key)) values[key] = trim(line.substr(eq + 1));
  }
  return values;
}

int ProfileInt(const std::string& text) {
  // Leading decimal digits, as the profile integer reader takes them; 0 when there are none.
  int value = 0;
  for (char c : text) {
    // Stopping above 100000000 keeps value*10+9 within int; "12ab" gives 12 and "x5" gives 0.
    if (c < '0' || c > '9' || value > 100000000) break;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::string GuidHex(const DeviceGuid& guid) {
  return platform::HexEncode(guid.data(), guid.size());
}

std::string ProfilePath() {
  std::optional<std::string> roaming =
      platform::Current().KnownFolderPath(platform::KnownFolder::kRoamingAppData);
  if (!roaming) return "";
  return *roaming + "\\Veltrix\\lumora\\GlobalMgr.db";
}

int RateAdapter(const std::string& adapter_name) {
  platform::Machine& machine = platform::Current();
  const std::string key = fmt::format("{}\\{}\\Connection", kAdapterClassKey, adapter_name);
  platform::RegValue subtype;
  if (machine.RegQueryValue(platform::Hive::kLocalMachine, key, "MediaSubType", &subtype) != 0 ||
      subtype.type != platform::RegType::kDword || subtype.data.size() != 4) {
    return 3;
  }
  // The DWORD is read little-endian: bytes 02 00 00 00 give media 2 and rating 1.
  uint32_t media = uint32_t{subtype.data[0]} | uint32_t{subtype.data[1]} << 8 |
                   uint32_t{subtype.data[2]} << 16 | uint32_t{subtype.data[3]} << 24;
  if (media == 1) {
    std::string pnp = registry::ReadText(platform::Hive::kLocalMachine, key, "PnpInstanceID", "");
    // A missing PnpInstanceID reads as "" and so rates 2.
    return pnp.rfind("PCI", 0) == 0 ? 0 : 2;
  }
  return media == 2 ? 1 : 3;
}

std::array<uint8_t, 6> ChooseMacAddress(const std::vector<NetworkAdapter>& adapters) {
  if (adapters.empty()) return kFallbackMac;
  // The first adapter is the starting choice whatever its type; later ones compete only as
  // Ethernet or PPP, and a tie keeps the earlier one.
  const NetworkAdapter* chosen = &adapters[0];
  int chosen_rating = RateAdapter(chosen->name);
  for (size_t i = 1; i < adapters.size(); ++i) {
    const NetworkAdapter& adapter = adapters[i];
    if (adapter.type != kAdapterTypeEthernet && adapter.type != kAdapterTypePpp) continue;
    int rating = RateAdapter(adapter.name);
    if (rating < chosen_rating) {
      chosen = &adapter;
      chosen_rating = rating;
    }
  }
  return chosen->mac;
}

DeviceGuid ComputeDeviceGuid(HardwareFacts& facts, const std::string& profile_path) {
  platform::Machine& machine = platform::Current();

  const std::array<uint8_t, 6> mac = ChooseMacAddress(facts.Adapters());
  const std::string mac_text = platform::HexEncode(mac.data(), mac.size());
  std::optional<std::string> disk_text;
  if (std::optional<DiskIdentity> disk = facts.Disk()) {
    disk_text = disk->serial + disk->model + disk->revision;
  }
  std::optional<std::string> cpu_text;
  if (std::string brand = facts.ProcessorBrand(); !brand.empty()) cpu_text = brand;
  const std::string mac_fp = Fingerprint(mac_text);
  // An unavailable disk or processor fingerprints as "", the same text the record stores for it.
  const std::string disk_fp = Fingerprint(disk_text);
  const std::string cpu_fp = Fingerprint(cpu_text);

  // Open the profile, creating it empty when it does not exist yet.
  bool can_store = false;
  bool existed = false;
  std::string profile;
  // The profile serves as a record only when it was read; a missing file or folder is created
  // empty so a new GUID can be stored, while any other read error leaves the GUID unstored.
  if (!profile_path.empty()) {
    const size_t slash = profile_path.find_last_of('\\');
    machine.CreateDirectories(profile_path.substr(0, slash));
    platform::WinError read = machine.ReadFile(profile_path, &profile);
    if (read == platform::kErrorSuccess) {
      existed = can_store = true;
    } else if (read == platform::kErrorFileNotFound || read == platform::kErrorPathNotFound) {
      can_store = machine.WriteFile(profile_path, "") == platform::kErrorSuccess;
    }
  }

  bool add_processor = false;
  if (existed) {
    std::map<std::string, std::string> stored = ReadProfileSection(profile);
    const std::string& config1 = stored["config1"];
    const std::string& config2 = stored["config2"];
    const std::string& config3 = stored["config3"];
    const std::string& config4 = stored["config4"];
    const int config5 = ProfileInt(stored["config5"]);
    const bool matches =
        platform::EqualsIgnoreCase(config4, cpu_fp) && (config2 == mac_fp || config3 == disk_fp);
    // The address always counts as available, since ChooseMacAddress always returns one.
    const int stored_count = !config2.empty() + !config3.empty() + !config4.empty();
    const int available = 1 + (disk_text ? 1 : 0) + (cpu_text ? 1 : 0);
    // A record whose GUID is not 32 hexadecimal digits cannot be the source of an identifier.
    if (IsHex32(config1)) {
      // A record whose config5 reads 0 and lacks the processor gets a fresh GUID with the
      // processor in the seed: with config2 set, config3 and config4 empty, no disk and a known
      // brand, available is 2 and stored_count 1.
      if (config5 == 0 && cpu_text && !(!config2.empty() && !config3.empty()) && available < 3 &&
          available >= stored_count) {
        add_processor = true;
      } else if (matches && stored_count >= available) {
        DeviceGuid guid{};
        for (size_t i = 0; i < guid.size(); ++i) {
          // IsHex32 above lets each two-digit stoi succeed, giving the 16 stored bytes in order.
          guid[i] = static_cast<uint8_t>(std::stoi(config1.substr(2 * i, 2), nullptr, 16));
        }
        return guid;
      }
    }
  }

  // The processor joins the seed only in the add_processor case; normally it is address and disk
  // text.
  std::string seed = mac_text;
  if (disk_text) seed += *disk_text;
  if (add_processor) seed += *cpu_text;
  const DeviceGuid guid = Md5(seed);

  if (can_store) {
    // config5=1 makes ProfileInt give 1 on the next run, so the add_processor case cannot repeat.
    const std::string text = fmt::format(
        "[Profile]\r\nconfig1={}\r\nconfig2={}\r\nconfig3={}\r\nconfig4={}\r\nconfig5=1\r\n",
        GuidHex(guid), mac_fp, disk_fp, cpu_fp);
    // Written aside and renamed over, so a crash never leaves half a profile.
    const std::string temp = profile_path + ".tmp";
    // When the temporary write fails nothing is renamed; when the rename fails the temporary file
    // is removed and the old profile stays.
    if (machine.WriteFile(temp, text) == platform::kErrorSuccess &&
        machine.Rename(temp, profile_path, /*replace=*/true) != platform::kErrorSuccess) {
      machine.RemoveFile(temp);
    }
  }
  return guid;
}

const std::string& DeviceIdentifier() {
  static std::once_flag once;
  static std::string identifier;
  // Concurrent first callers wait for the one computation; afterwards the static string is only
  // read.
  std::call_once(once, [] {
    std::unique_ptr<HardwareFacts> facts = MachineHardwareFacts();
    identifier = GuidHex(ComputeDeviceGuid(*facts, ProfilePath()));
  });
  return identifier;
}

bool WriteSvid() {
  const std::string key = ProductPaths::Instance().EnvKey();
  const std::string& id = DeviceIdentifier();
  // Both hives are written even when the first write fails.
  bool machine_ok = registry::WriteText(platform::Hive::kLocalMachine, key, "svid", id);
  bool user_ok = registry::WriteText(platform::Hive::kCurrentUser, key, "svid", id);
  return machine_ok && user_ok;
}

}  // namespace identity
