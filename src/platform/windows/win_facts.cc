// Host facts on Windows: CPUID, the system information, memory status, the adapter lists (network
// and display), the screen, the SMBIOS tables and the first physical drive's storage descriptor.
// machine.json pins a fact the same way, and with the same keys, as on the Linux machine.

#include "platform/windows/win_util.h"  // first: windows.h before any system header

#include <iphlpapi.h>
#include <cpuid.h>
#include <immintrin.h>
#include <winioctl.h>

#include <cstring>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/machine_pins.h"
#include "platform/windows/win_machine.h"

namespace platform {
namespace {

// CPUID output in EAX, EBX, ECX, EDX order, zeroed so that a leaf which is skipped reads as every
// feature bit clear.
struct Regs {
  unsigned a = 0, b = 0, c = 0, d = 0;
};

// The subleaf defaults to 0, which is the subleaf whose EBX holds the leaf 7 feature bits read
// below.
Regs Cpuid(unsigned leaf, unsigned sub = 0) {
  Regs r;
  __cpuid_count(leaf, sub, r.a, r.b, r.c, r.d);
  return r;
}

// Trims the blanks storage descriptors pad their strings with.
std::string Trimmed(const char* text) {
  std::string s(text);
  // Only spaces are trimmed, not tabs or NULs. For example, "  Disk  " gives begin 2 and end 5,
  // and substr(2, 4) is "Disk". A text made only of spaces gives npos and so an empty string.
  const size_t begin = s.find_first_not_of(' ');
  const size_t end = s.find_last_not_of(' ');
  return begin == std::string::npos ? std::string() : s.substr(begin, end - begin + 1);
}

using nlohmann::json;

using machine_pins::Pin;
using machine_pins::Section;
using machine_pins::TopLevel;

// A pinned list of texts ("display_adapters", "security_products"); false when not pinned.
bool PinnedTexts(const MachineFacts& facts, const char* name, std::vector<std::string>* out) {
  // A null result or a value that is not an array counts as not pinned, so the caller probes the
  // host. Entries that are not strings are dropped, so ["a", 1] yields ["a"]. An empty array is
  // still a pin and gives an empty list.
  const json* pinned = TopLevel(facts, name);
  if (pinned == nullptr || !pinned->is_array()) return false;
  out->clear();
  for (const json& entry : *pinned) {
    if (entry.is_string()) out->push_back(entry.get<std::string>());
  }
  return true;
}

// The manufacturer of the base board (SMBIOS structure type 2, string at offset 4) in the raw
// tables GetSystemFirmwareTable('RSMB') returns; empty when the tables name none.
std::string BoardVendorOf(const std::vector<uint8_t>& raw) {
  constexpr size_t kHeader = 8;  // RawSMBIOSData: four version bytes and the table length
  if (raw.size() < kHeader) return {};
  uint32_t length = 0;
  // memcpy reads the length in host byte order without an unaligned load.
  std::memcpy(&length, raw.data() + 4, 4);
  const uint8_t* table = raw.data() + kHeader;
  // The walk is clamped to the bytes actually returned, so a length field larger than the buffer
  // cannot lead past it.
  const size_t end = std::min<size_t>(length, raw.size() - kHeader);
  size_t at = 0;
  // Each structure starts with a 4-byte header: the type, the formatted length, then a two-byte
  // handle.
  while (at + 4 <= end) {
    const uint8_t type = table[at];
    const uint8_t formatted = table[at + 1];
    // A formatted length under 4 cannot hold that header, and one that runs past end means the
    // table is cut short. Both stop the walk instead of guessing.
    if (formatted < 4 || at + formatted > end) break;
    // The strings follow the formatted part, each NUL-terminated, the set ended by one more NUL.
    size_t strings = at + formatted;
    size_t next = strings;
    while (next + 1 < end && !(table[next] == 0 && table[next + 1] == 0)) ++next;
    // The byte at offset 4 is a 1-based string number, and 0 means there is no string. Requiring
    // formatted > 4 keeps that byte inside the formatted part.
    if (type == 2 && formatted > 4 && table[at + 4] != 0) {
      size_t s = strings;
      // This counts strings from 1. With number 2 and strings "Maker\0Board\0\0", it skips 5 + 1
      // bytes and returns "Board". A number past the last string falls out of the loop and returns
      // empty.
      for (int index = 1; s < next + 1; ++index) {
        const char* text = reinterpret_cast<const char*>(table + s);
        const size_t size = strnlen(text, next + 1 - s);
        if (index == table[at + 4]) return std::string(text, size);
        s += size + 1;
      }
      return {};
    }
    if (type == 127) break;  // end of table
    // next stops on the first of the two terminating NULs, so adding 2 lands on the next
    // structure's header.
    at = next + 2;
  }
  return {};
}

}  // namespace

// The host is probed first and the machine.json "cpu" section is applied after. This always
// returns success.
WinError WinMachine::QueryCpu(CpuFacts* cpu) const {
  const Regs zero = Cpuid(0);
  cpu->max_leaf = zero.a;
  char vendor[13] = {};
  // The vendor text lies in EBX, EDX, ECX in that order. The 13th byte stays zero from the
  // initialiser and ends the string.
  std::memcpy(vendor, &zero.b, 4);
  std::memcpy(vendor + 4, &zero.d, 4);
  std::memcpy(vendor + 8, &zero.c, 4);
  cpu->vendor_id = vendor;
  // When leaf 1 is not available, the empty Regs leaves vmx, aes, movbe and avx false.
  const Regs one = cpu->max_leaf >= 1 ? Cpuid(1) : Regs{};
  cpu->vmx = (one.c >> 5) & 1;
  cpu->aes = (one.c >> 25) & 1;
  cpu->movbe = (one.c >> 22) & 1;
  // AVX needs the system to save the YMM state: OSXSAVE, then XCR0 bits 1 and 2.
  bool ymm = false;
  // XGETBV is only executed when OSXSAVE is set, because the instruction faults when the system
  // has not enabled it.
  if ((one.c >> 27) & 1) {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // For example, XCR0 = 7 gives 7 & 6 = 6, so YMM is saved. XCR0 = 3 gives 2, so AVX and AVX2
    // both stay false.
    ymm = (lo & 6) == 6;
  }
  cpu->avx = ymm && ((one.c >> 28) & 1);
  cpu->avx2 = ymm && cpu->max_leaf >= 7 && ((Cpuid(7).b >> 5) & 1);
  // Leaf 0x80000000 reports the highest extended leaf, and it gates the SVM bit and the three
  // brand leaves.
  const Regs ext = Cpuid(0x80000000);
  if (ext.a >= 0x80000001) cpu->svm = (Cpuid(0x80000001).c >> 2) & 1;
  // The three leaves give 16 bytes each, 48 in all. The 49th byte stays zero as the terminator,
  // and Trimmed strips the padding spaces.
  if (ext.a >= 0x80000004) {
    char brand[49] = {};
    for (unsigned i = 0; i < 3; ++i) {
      const Regs r = Cpuid(0x80000002 + i);
      std::memcpy(brand + 16 * i, &r, 16);
    }
    cpu->brand = Trimmed(brand);
  }
  cpu->firmware_virtualization = IsProcessorFeaturePresent(PF_VIRT_FIRMWARE_ENABLED) != 0;
  cpu->slat = IsProcessorFeaturePresent(PF_SECOND_LEVEL_ADDRESS_TRANSLATION) != 0;
  SYSTEM_INFO info = {};
  GetNativeSystemInfo(&info);
  cpu->architecture = info.wProcessorArchitecture;
  // hardware_concurrency returns 0 when the count cannot be determined.
  cpu->threads = std::thread::hardware_concurrency();

  const json& pinned = Section(facts_, "cpu");
  Pin(pinned, "max_leaf", &cpu->max_leaf);
  Pin(pinned, "vendor_id", &cpu->vendor_id);
  // The top-level processor_brand is applied before the cpu.brand pin, so cpu.brand is applied
  // last when both exist. A non-string processor_brand empties the brand.
  if (const json* brand = TopLevel(facts_, "processor_brand")) {
    cpu->brand = brand->is_string() ? brand->get<std::string>() : std::string();
  }
  Pin(pinned, "brand", &cpu->brand);
  Pin(pinned, "vmx", &cpu->vmx);
  Pin(pinned, "svm", &cpu->svm);
  Pin(pinned, "firmware_virtualization", &cpu->firmware_virtualization);
  Pin(pinned, "architecture", &cpu->architecture);
  Pin(pinned, "threads", &cpu->threads);
  Pin(pinned, "avx", &cpu->avx);
  Pin(pinned, "avx2", &cpu->avx2);
  Pin(pinned, "aes", &cpu->aes);
  Pin(pinned, "movbe", &cpu->movbe);
  Pin(pinned, "slat", &cpu->slat);
  return kErrorSuccess;
}

WinError WinMachine::QueryDisplayAdapters(std::vector<std::string>* adapters) const {
  // A pinned list returns at once, without touching the display API.
  if (PinnedTexts(facts_, "display_adapters", adapters)) return kErrorSuccess;
  adapters->clear();
  DISPLAY_DEVICEW device = {};
  device.cb = sizeof(device);
  // A null device name enumerates the adapters, at most 64 indices, and the loop stops at the
  // first index the call rejects. Mirroring drivers are left out of the list.
  for (DWORD index = 0; index < 64 && EnumDisplayDevicesW(nullptr, index, &device, 0); ++index) {
    if ((device.StateFlags & DISPLAY_DEVICE_MIRRORING_DRIVER) == 0) {
      adapters->push_back(win::Narrow(device.DeviceString));
    }
    // The whole struct is reset and cb set again before every call, because the API reads cb to
    // know the structure size.
    device = {};
    device.cb = sizeof(device);
  }
  return kErrorSuccess;
}

WinError WinMachine::QueryScreen(ScreenFacts* screen) const {
  // The facts are built in a local, so *screen always receives a complete set, even when the
  // result is kErrorNotSupported.
  ScreenFacts facts;
  // max(0, ...) stops a negative metric from wrapping to a huge unsigned value. A failed metric
  // reads as 0.
  facts.width = static_cast<uint32_t>(std::max(0, GetSystemMetrics(SM_CXSCREEN)));
  facts.height = static_cast<uint32_t>(std::max(0, GetSystemMetrics(SM_CYSCREEN)));
  // Without a screen DC, the DPI fields keep their ScreenFacts defaults unless they are pinned.
  if (HDC dc = GetDC(nullptr)) {
    facts.dpi_x = GetDeviceCaps(dc, LOGPIXELSX);
    facts.dpi_y = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(nullptr, dc);
  }
  const json& pinned = Section(facts_, "screen");
  Pin(pinned, "width", &facts.width);
  Pin(pinned, "height", &facts.height);
  Pin(pinned, "dpi_x", &facts.dpi_x);
  Pin(pinned, "dpi_y", &facts.dpi_y);
  *screen = facts;
  // The check runs after pinning, so pinned width and height can turn a headless host into
  // success.
  return facts.width != 0 && facts.height != 0 ? kErrorSuccess : kErrorNotSupported;
}

WinError WinMachine::QueryBoardVendor(std::string* vendor) const {
  // Only a string pin is used; a pin of any other type is ignored and the firmware is read.
  if (const json* pinned = TopLevel(facts_, "board_vendor"); pinned && pinned->is_string()) {
    *vendor = pinned->get<std::string>();
    return kErrorSuccess;
  }
  vendor->clear();
  constexpr DWORD kRsmb = 'R' << 24 | 'S' << 16 | 'M' << 8 | 'B';
  constexpr DWORD kMaxTables = 1 << 20;
  // The call with no buffer returns the size the tables need, or 0 on failure.
  const DWORD size = GetSystemFirmwareTable(kRsmb, 0, nullptr, 0);
  if (size == 0) return win::LastError();
  // Tables larger than 1 << 20 (1 MiB) are refused before anything is allocated.
  if (size > kMaxTables) return kErrorInvalidData;
  std::vector<uint8_t> raw(size);
  // A second call that returns a size other than the first, for example because the tables changed
  // in between, is treated as failure.
  if (GetSystemFirmwareTable(kRsmb, 0, raw.data(), size) != size) return win::LastError();
  *vendor = BoardVendorOf(raw);
  // When the tables name no board maker, the result is ERROR_NOT_FOUND and vendor is left empty.
  return vendor->empty() ? static_cast<WinError>(ERROR_NOT_FOUND) : kErrorSuccess;
}

WinError WinMachine::QueryMemory(MemoryFacts* memory) const {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status)) return win::LastError();
  memory->total_bytes = status.ullTotalPhys;
  ULONGLONG installed = 0;
  // installed_kib is in KiB while total_bytes is in bytes. It is reset when the API fails, so an
  // older value never remains.
  if (GetPhysicallyInstalledSystemMemory(&installed)) {
    memory->installed_kib = installed;
  } else {
    memory->installed_kib.reset();
  }
  return kErrorSuccess;
}

WinError WinMachine::QueryNetworkAdapters(std::vector<NetworkAdapter>* adapters) const {
  ULONG size = 16 * 1024;
  std::vector<uint8_t> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On ERROR_BUFFER_OVERFLOW the API writes the size it needs into size, so each retry resizes to
  // that. After three overflows that error is what gets returned.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    // The address lists are skipped, since only the name, physical address and type are read.
    rc = GetAdaptersAddresses(AF_UNSPEC,
                              GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                  GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_UNICAST,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                              &size);
  }
  // ERROR_NO_DATA means there are no adapters, which is reported as an empty list and success.
  if (rc == ERROR_NO_DATA) {
    adapters->clear();
    return kErrorSuccess;
  }
  if (rc != ERROR_SUCCESS) return rc;
  adapters->clear();
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
       a = a->Next) {
    // Only 6-byte physical addresses are kept, which matches the fixed copy into mac below.
    if (a->PhysicalAddressLength != 6) continue;
    NetworkAdapter adapter;
    adapter.name = a->AdapterName;
    std::memcpy(adapter.mac.data(), a->PhysicalAddress, 6);
    adapter.type = a->IfType;
    adapters->push_back(std::move(adapter));
  }
  return kErrorSuccess;
}

// This tries PhysicalDrive0 to PhysicalDrive15 and answers from the first drive that returns a
// descriptor. Access 0 asks for no read or write rights, only for the handle needed to query the
// device.
WinError WinMachine::QueryDiskIdentity(DiskIdentity* identity) const {
  for (int disk = 0; disk < 16; ++disk) {
    const std::wstring path = L"\\\\.\\PhysicalDrive" + std::to_wstring(disk);
    win::Handle drive(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    if (!drive.valid()) continue;
    STORAGE_PROPERTY_QUERY query = {};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    std::vector<uint8_t> buffer(4096);
    DWORD returned = 0;
    // An answer shorter than the descriptor header is skipped, because its offset fields could not
    // be trusted.
    if (!DeviceIoControl(drive.get(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query),
                         buffer.data(), static_cast<DWORD>(buffer.size()), &returned, nullptr) ||
        returned < sizeof(STORAGE_DEVICE_DESCRIPTOR)) {
      continue;
    }
    const auto* descriptor = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(buffer.data());
    auto text = [&](DWORD offset) -> std::string {
      // An offset of 0 means the field is absent, and an offset at or past returned lies outside
      // the data. strnlen is bounded by the returned bytes, so unterminated text stops at the end
      // of the answer.
      if (offset == 0 || offset >= returned) return std::string();
      const char* start = reinterpret_cast<const char*>(buffer.data()) + offset;
      return Trimmed(std::string(start, strnlen(start, returned - offset)).c_str());
    };
    identity->serial = text(descriptor->SerialNumberOffset);
    identity->model = text(descriptor->ProductIdOffset);
    identity->revision = text(descriptor->ProductRevisionOffset);
    return kErrorSuccess;
  }
  // No drive among the 16 answered the query.
  return kErrorFileNotFound;
}

}  // namespace platform
