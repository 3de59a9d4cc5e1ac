// Windows only: the facts the analytics and the probes report, as Windows (under Wine: Wine)
// answers them, printed so that a run shows what was seen; and machine.json pins winning over
// each, as on the Linux machine.

#include <windows.h>

#include "platform/undo_windows_macros.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <cctype>
#include <string>
#include <vector>

#include "contract_machine.h"

namespace contract {
namespace {

bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(WindowsFactsTest, WindowsAnswersEachFact) {
  ContractMachine contract;
  platform::Machine& m = contract.machine();

  std::vector<std::string> adapters;
  EXPECT_EQ(m.QueryDisplayAdapters(&adapters), 0u);
  EXPECT_FALSE(adapters.empty());
  fmt::print("display adapters: {}\n", nlohmann::json(adapters).dump());

  platform::ScreenFacts screen;
  EXPECT_EQ(m.QueryScreen(&screen), 0u);
  EXPECT_GT(screen.width, 0u);
  EXPECT_GT(screen.height, 0u);
  EXPECT_GT(screen.dpi_x, 0);
  EXPECT_GT(screen.dpi_y, 0);
  fmt::print("screen: {}x{}, dpi {}x{}\n", screen.width, screen.height, screen.dpi_x,
             screen.dpi_y);

  // Wine has no ROOT\SecurityCenter2 namespace: there the query must fail rather than answer an
  // empty list as if the machine had no antivirus.
  std::vector<std::string> products;
  const platform::WinError products_error = m.QuerySecurityProducts(&products);
  fmt::print("security products: {} (error {})\n", nlohmann::json(products).dump(), products_error);
  if (UnderWine()) {
    EXPECT_NE(products_error, 0u);
  } else {
    EXPECT_EQ(products_error, 0u);
  }

  // Wine builds its SMBIOS tables from the host's DMI files, which a container may lack: there
  // the board names no vendor, and the answer must say so rather than make one up.
  std::string vendor;
  const platform::WinError vendor_error = m.QueryBoardVendor(&vendor);
  fmt::print("board vendor: {} (error {})\n", vendor, vendor_error);
  std::string host_vendor;
  if (UnderWine()) {
    m.ReadFile(R"(Z:\sys\class\dmi\id\board_vendor)", &host_vendor);
    while (!host_vendor.empty() && std::isspace(static_cast<unsigned char>(host_vendor.back()))) {
      host_vendor.pop_back();
    }
  }
  if (UnderWine() && host_vendor.empty()) {
    EXPECT_NE(vendor_error, 0u);
    EXPECT_EQ(vendor, "");
  } else {
    EXPECT_EQ(vendor_error, 0u);
    EXPECT_FALSE(vendor.empty());
    if (UnderWine()) {
      EXPECT_EQ(vendor, host_vendor);
    }
  }

  platform::CpuFacts cpu;
  ASSERT_EQ(m.QueryCpu(&cpu), 0u);
  EXPECT_FALSE(cpu.vendor_id.empty());
  fmt::print("cpu: {} vmx {} svm {} firmware virtualization {} slat {}\n", cpu.vendor_id, cpu.vmx,
             cpu.svm, cpu.firmware_virtualization, cpu.slat);

  // The hypervisor as the probe asks it: wmic, which Windows keeps in System32\wbem.
  const std::string wmic = *m.KnownFolderPath(platform::KnownFolder::kSystem32) + "\\wbem\\wmic.exe";
  std::string output;
  uint32_t exit_code = 0;
  ASSERT_EQ(m.RunHidden(wmic, "path Win32_ComputerSystem get HypervisorPresent",
                        std::chrono::seconds(60), &output, &exit_code),
            0u);
  // Wine's wmic knows Win32_ComputerSystem but not its HypervisorPresent property.
  if (!UnderWine()) {
    EXPECT_TRUE(output.find("TRUE") != std::string::npos ||
                output.find("FALSE") != std::string::npos)
        << output;
  }
  // wmic answers in UTF-16: shown with what is not UTF-8 replaced.
  fmt::print("wmic HypervisorPresent: {}\n",
             nlohmann::json(output).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

TEST(WindowsFactsTest, MachineJsonPinsWin) {
  ContractMachine contract;
  platform::Machine& host = contract.machine();
  platform::CpuFacts actual;
  ASSERT_EQ(host.QueryCpu(&actual), 0u);
  const nlohmann::json pins = {
      {"screen", {{"width", 1234}, {"height", 567}, {"dpi_x", 144}, {"dpi_y", 120}}},
      {"display_adapters", {"Pinned Adapter", "Pinned Adapter"}},
      {"security_products", {"360安全卫士", "火绒安全"}},
      {"board_vendor", "Pinned Board Co."},
      {"cpu", {{"slat", !actual.slat}, {"vendor_id", "AuthenticAMD"}}},
  };
  const std::string root = contract.scratch() + "\\pinned";
  ASSERT_EQ(host.CreateDirectories(root), 0u);
  ASSERT_EQ(host.WriteFile(root + "\\machine.json", pins.dump()), 0u);
  std::string error;
  std::unique_ptr<platform::Machine> m = platform::Machine::Open(root, &error);
  ASSERT_NE(m, nullptr) << error;

  platform::ScreenFacts screen;
  EXPECT_EQ(m->QueryScreen(&screen), 0u);
  EXPECT_EQ(screen.width, 1234u);
  EXPECT_EQ(screen.height, 567u);
  EXPECT_EQ(screen.dpi_x, 144);
  EXPECT_EQ(screen.dpi_y, 120);
  std::vector<std::string> texts;
  EXPECT_EQ(m->QueryDisplayAdapters(&texts), 0u);
  EXPECT_EQ(texts, (std::vector<std::string>{"Pinned Adapter", "Pinned Adapter"}));
  EXPECT_EQ(m->QuerySecurityProducts(&texts), 0u);
  EXPECT_EQ(texts, (std::vector<std::string>{"360安全卫士", "火绒安全"}));
  std::string vendor;
  EXPECT_EQ(m->QueryBoardVendor(&vendor), 0u);
  EXPECT_EQ(vendor, "Pinned Board Co.");
  platform::CpuFacts cpu;
  ASSERT_EQ(m->QueryCpu(&cpu), 0u);
  EXPECT_EQ(cpu.slat, !actual.slat);
  EXPECT_EQ(cpu.vendor_id, "AuthenticAMD");
  EXPECT_EQ(cpu.brand, actual.brand);  // what is not pinned still comes from the processor
}

}  // namespace
}  // namespace contract
