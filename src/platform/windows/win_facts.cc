// Host facts on Windows: CPUID, the system information, memory status, the adapter list and the
// first physical drive's storage descriptor.

#include "platform/windows/win_util.h"  // first: windows.h before any system header

#include <iphlpapi.h>
#include <cpuid.h>
#include <immintrin.h>
#include <winioctl.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/windows/win_machine.h"

namespace platform {
namespace {

struct Regs {
  unsigned a = 0, b = 0, c = 0, d = 0;
};

Regs Cpuid(unsigned leaf, unsigned sub = 0) {
  Regs r;
  __cpuid_count(leaf, sub, r.a, r.b, r.c, r.d);
  return r;
}

// Trims the blanks storage descriptors pad their strings with.
std::string Trimmed(const char* text) {
  std::string s(text);
  const size_t begin = s.find_first_not_of(' ');
  const size_t end = s.find_last_not_of(' ');
  return begin == std::string::npos ? std::string() : s.substr(begin, end - begin + 1);
}

}  // namespace

WinError WinMachine::QueryCpu(CpuFacts* cpu) const {
  const Regs zero = Cpuid(0);
  cpu->max_leaf = zero.a;
  char vendor[13] = {};
  std::memcpy(vendor, &zero.b, 4);
  std::memcpy(vendor + 4, &zero.d, 4);
  std::memcpy(vendor + 8, &zero.c, 4);
  cpu->vendor_id = vendor;
  const Regs one = cpu->max_leaf >= 1 ? Cpuid(1) : Regs{};
  cpu->vmx = (one.c >> 5) & 1;
  cpu->aes = (one.c >> 25) & 1;
  cpu->movbe = (one.c >> 22) & 1;
  // AVX needs the system to save the YMM state: OSXSAVE, then XCR0 bits 1 and 2.
  bool ymm = false;
  if ((one.c >> 27) & 1) {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    ymm = (lo & 6) == 6;
  }
  cpu->avx = ymm && ((one.c >> 28) & 1);
  cpu->avx2 = ymm && cpu->max_leaf >= 7 && ((Cpuid(7).b >> 5) & 1);
  const Regs ext = Cpuid(0x80000000);
  if (ext.a >= 0x80000001) cpu->svm = (Cpuid(0x80000001).c >> 2) & 1;
  if (ext.a >= 0x80000004) {
    char brand[49] = {};
    for (unsigned i = 0; i < 3; ++i) {
      const Regs r = Cpuid(0x80000002 + i);
      std::memcpy(brand + 16 * i, &r, 16);
    }
    cpu->brand = Trimmed(brand);
  }
  cpu->firmware_virtualization = IsProcessorFeaturePresent(PF_VIRT_FIRMWARE_ENABLED) != 0;
  SYSTEM_INFO info = {};
  GetNativeSystemInfo(&info);
  cpu->architecture = info.wProcessorArchitecture;
  cpu->threads = std::thread::hardware_concurrency();
  return kErrorSuccess;
}

WinError WinMachine::QueryMemory(MemoryFacts* memory) const {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status)) return win::LastError();
  memory->total_bytes = status.ullTotalPhys;
  ULONGLONG installed = 0;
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
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC,
                              GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                  GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_UNICAST,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                              &size);
  }
  if (rc == ERROR_NO_DATA) {
    adapters->clear();
    return kErrorSuccess;
  }
  if (rc != ERROR_SUCCESS) return rc;
  adapters->clear();
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
       a = a->Next) {
    if (a->PhysicalAddressLength != 6) continue;
    NetworkAdapter adapter;
    adapter.name = a->AdapterName;
    std::memcpy(adapter.mac.data(), a->PhysicalAddress, 6);
    adapter.type = a->IfType;
    adapters->push_back(std::move(adapter));
  }
  return kErrorSuccess;
}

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
    if (!DeviceIoControl(drive.get(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query),
                         buffer.data(), static_cast<DWORD>(buffer.size()), &returned, nullptr) ||
        returned < sizeof(STORAGE_DEVICE_DESCRIPTOR)) {
      continue;
    }
    const auto* descriptor = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(buffer.data());
    auto text = [&](DWORD offset) -> std::string {
      if (offset == 0 || offset >= returned) return std::string();
      const char* start = reinterpret_cast<const char*>(buffer.data()) + offset;
      return Trimmed(std::string(start, strnlen(start, returned - offset)).c_str());
    };
    identity->serial = text(descriptor->SerialNumberOffset);
    identity->model = text(descriptor->ProductIdOffset);
    identity->revision = text(descriptor->ProductRevisionOffset);
    return kErrorSuccess;
  }
  return kErrorFileNotFound;
}

}  // namespace platform
