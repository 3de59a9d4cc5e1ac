// Decision rules of the machine and graphics probes over pinned inputs.
#include "env/probe_rules.h"

#include <gtest/gtest.h>

#include "env/graphics_rules.h"

namespace env {
namespace {

// The answer is 1 for TRUE and 0 for FALSE. It is -1 when the output holds neither, as with empty
// output or an error message.
TEST(ProbeRulesTest, HypervisorStateFromWmicOutput) {
  EXPECT_EQ(ParseHyperVState("HypervisorPresent  \r\r\nFALSE  \r\r\n\r\r\n"), 0);
  EXPECT_EQ(ParseHyperVState("HypervisorPresent  \r\r\nTRUE   \r\r\n"), 1);
  EXPECT_EQ(ParseHyperVState("TRUE\r\nFALSE\r\n"), 0);  // FALSE decides whatever else is there
  EXPECT_EQ(ParseHyperVState(""), -1);
  EXPECT_EQ(ParseHyperVState("ERROR: Description = Invalid class"), -1);
}

TEST(ProbeRulesTest, BaseBoardVendorLosesBlanksAndTheHeader) {
  // The header line goes, and so does every blank, including those inside the name, so its three
  // words come back joined.
  EXPECT_EQ(
      ParseBaseBoardVendor("Manufacturer           \r\r\nASUSTeK COMPUTER INC.  \r\r\n\r\r\n"),
      "ASUSTeKCOMPUTERINC.");
  EXPECT_EQ(ParseBaseBoardVendor(""), "");
}

TEST(ProbeRulesTest, SecurityProductsCountEachCodeOnce) {
  struct Case {
    std::vector<std::string> names;
    int code;
  };
  // Each known name fragment adds its own decimal digit, and a fragment found in several names is
  // added once. The two names that share one fragment give 10, not 20. The 10001 case is the digit
  // worth 1 plus the one worth 10000. The Windows Defender name adds nothing.
  const Case cases[] = {
      {{}, 0},
      {{"Windows Defender"}, 0},
      {{"360安全卫士", "360杀毒"}, 10},
      {{"Harbix Endpoint", "火绒安全软件"}, 10001},
      {{"金山毒霸", "瑞星杀毒", "360 Total Security"}, 1110},
      // A name with two fragments takes the first of the table's order.
      {{"Harbix 360 Edition"}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(SecuritySoftwareCode(c.names), c.code);
}

TEST(ProbeRulesTest, ProcessorVendorVirtualizationAndArchitecture) {
  // A zero first argument gives kUnknown even with a known vendor string.
  EXPECT_EQ(CpuVendorOf(0, "GenuineIntel"), CpuVendor::kUnknown);
  EXPECT_EQ(CpuVendorOf(22, "GenuineIntel"), CpuVendor::kIntel);
  EXPECT_EQ(CpuVendorOf(16, "AuthenticAMD"), CpuVendor::kAmd);
  // A nonzero first argument with a vendor string that is neither the Intel one nor the AMD one
  // gives kOther.
  EXPECT_EQ(CpuVendorOf(5, "CentaurHauls"), CpuVendor::kOther);
  EXPECT_STREQ(CpuVendorName(CpuVendor::kOther), "Other");

  // For the Intel string the answer follows the second argument, and for the AMD string the third.
  // Any other vendor string gives -1 whatever the flags are.
  EXPECT_EQ(VtSupportOf("GenuineIntel", true, false), 1);
  EXPECT_EQ(VtSupportOf("GenuineIntel", false, true), 0);
  EXPECT_EQ(VtSupportOf("AuthenticAMD", false, true), 1);
  EXPECT_EQ(VtSupportOf("HygonGenuine", true, true), -1);

  // hyperv, support, firmware → state
  EXPECT_EQ(VtStateOf(1, -1, false), 1);
  // With no hypervisor and unknown support the state is -1, even when the firmware flag is set.
  EXPECT_EQ(VtStateOf(0, -1, true), -1);
  // Known support also needs the firmware flag. Support 1 with the flag gives 1 and without it
  // gives 0. Support 0 gives 0 even with the flag.
  EXPECT_EQ(VtStateOf(-1, 1, true), 1);
  EXPECT_EQ(VtStateOf(0, 1, false), 0);
  EXPECT_EQ(VtStateOf(0, 0, true), 0);

  // Codes other than the listed ones give "Unknown".
  EXPECT_STREQ(ArchitectureName(9), "x64");
  EXPECT_STREQ(ArchitectureName(12), "ARM64");
  EXPECT_STREQ(ArchitectureName(0), "x86");
  EXPECT_STREQ(ArchitectureName(7), "Unknown");
  // Only the low 16 bits of the third argument reach the text: 0x4A65 is 19045, and the high
  // 0x1234 is dropped.
  EXPECT_EQ(NtVersionText(10, 0, 0x12344A65), "10.0.19045");
}

TEST(GraphicsRulesTest, VendorClass) {
  struct Case {
    const char* vendor;
    const char* renderer;
    const char* vendor_class;
  };
  // The Mesa rows show the renderer decides when the vendor string names no known class. An AMD
  // renderer gives AMD, while llvmpipe stays UNKNOWN. Lower-case names match nothing.
  const Case cases[] = {
      {"NVIDIA Corporation", "NVIDIA GeForce RTX 3060/PCIe/SSE2", "NVIDIA"},
      {"ATI Technologies Inc.", "Radeon RX 580", "AMD"},
      {"Mesa", "AMD Radeon Graphics (radeonsi)", "AMD"},
      {"Intel", "Intel(R) UHD Graphics 630", "Intel"},
      {"Qualcomm", "Adreno (TM) 690", "Qualcomm"},
      {"Microsoft Corporation", "GDI Generic", "Microsoft"},
      {"Mesa/X.org", "llvmpipe (LLVM 15.0.6, 256 bits)", "UNKNOWN"},
      {"nvidia", "geforce", "UNKNOWN"},  // case-sensitive
  };
  for (const Case& c : cases) EXPECT_EQ(VendorClass(c.vendor, c.renderer), c.vendor_class);
  // The version is the text before the first blank, and a string without a blank comes back whole.
  EXPECT_EQ(CutVersion("4.5 (Compatibility Profile) Mesa 22.3.6"), "4.5");
  EXPECT_EQ(CutVersion("4.6.0 NVIDIA 531.79"), "4.6.0");
  EXPECT_EQ(CutVersion("3.3"), "3.3");
}

// Only the lines between the "Display Devices" heading and the next heading count. The "Card name"
// above that section and the entries after "Sound Devices" are ignored.
const char kThreeCards[] =
    "------------------\r\nSystem Information\r\n------------------\r\n"
    "Card name: not a display device\r\n"
    "---------------\r\nDisplay Devices\r\n---------------\r\n"
    "           Card name: Intel(R) UHD Graphics 630\r\n"
    "        Manufacturer: Intel Corporation\r\n"
    "      Driver Version: 31.0.101.2111\r\n"
    "    Driver Date/Size: 8/30/2022 8:00:00 PM, 4321 bytes\r\n"
    "           Card name: NVIDIA GeForce RTX 3060 Laptop GPU\r\n"
    "        Manufacturer: NVIDIA\r\n"
    "      Driver Version: 31.0.15.3179\r\n"
    "    Driver Date/Size: 4/15/2023 8:00:00 AM, 1234 bytes\r\n"
    "           Card name: Microsoft Basic Display Adapter\r\n"
    "        Manufacturer: Microsoft\r\n"
    "      Driver Version: 10.0.19041.1\r\n"
    "    Driver Date/Size: 6/21/2006, 0 bytes\r\n"
    "-------------\r\nSound Devices\r\n-------------\r\n"
    "           Card name: after the section\r\n"
    "    Driver Date/Size: 1/1/2000, 1 bytes\r\n";

TEST(GraphicsRulesTest, DiagnosticReportDevices) {
  std::vector<DisplayDevice> devices = ParseDxdiagReport(kThreeCards);
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].card_name, "Intel(R) UHD Graphics 630");
  EXPECT_EQ(devices[0].manufacturer, "Intel Corporation");
  EXPECT_EQ(devices[0].driver_version, "31.0.101.2111");
  // The text after the comma (the size) is dropped, so a date without a time comes back as the
  // bare date.
  EXPECT_EQ(devices[0].driver_date, "8/30/2022 8:00:00 PM");  // date and time, without the size
  EXPECT_EQ(devices[2].driver_date, "6/21/2006");
  // Without the "Display Devices" heading no entry is taken, even when the fields are present.
  EXPECT_TRUE(ParseDxdiagReport("Card name: x\nDriver Date/Size: 1, 2\n").empty());
}

TEST(GraphicsRulesTest, MatchingPicksTheMainAndTheSecondCard) {
  std::vector<DisplayDevice> three = ParseDxdiagReport(kThreeCards);
  // The matched card, at index 1, supplies the driver fields. The second card is the first other
  // device in report order. Three parsed devices still give a count of 2.
  auto match = MatchDisplayDevices("NVIDIA Corporation", "NVIDIA GeForce RTX 3060/PCIe", three);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->driver_version, "31.0.15.3179");
  EXPECT_EQ(match->driver_date, "4/15/2023 8:00:00 AM");
  ASSERT_TRUE(match->second);
  EXPECT_EQ(match->second->card_name, "Intel(R) UHD Graphics 630");  // device 0: match was 1
  EXPECT_EQ(match->card_count, 2);

  match = MatchDisplayDevices("Intel", "Intel(R) UHD Graphics 630", three);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->second->card_name, "NVIDIA GeForce RTX 3060 Laptop GPU");  // device 1

  // With only one device the match still supplies its driver fields, but there is no second card
  // and the count is 0.
  std::vector<DisplayDevice> one(three.begin(), three.begin() + 1);
  match = MatchDisplayDevices("Intel", "Intel(R) UHD Graphics 630", one);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->driver_version, "31.0.101.2111");
  EXPECT_FALSE(match->second);
  EXPECT_EQ(match->card_count, 0);

  // A renderer that matches no device in the report gives no match at all.
  EXPECT_FALSE(MatchDisplayDevices("Mesa/X.org", "llvmpipe (LLVM 15.0.6, 256 bits)", three));
}

}  // namespace
}  // namespace env
