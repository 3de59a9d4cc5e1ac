/*
 * Tests how a device identifier is derived from hardware facts and kept in a profile file. A
 * fixture pins adapter, disk and processor facts through a HardwareFacts subclass and runs
 * ComputeDeviceGuid against the profile path on a TestMachine. It then checks both the hex
 * identifier and the profile text, which holds the identifier as config1 and MD5 fingerprints of
 * address, disk and processor as config2 to config4. Further cases cover which adapter address is
 * chosen from registry values, profiles that are rejected, and facts read from the machine itself,
 * including one whose hardware queries fail.
 */
#include "identity/device_id.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/product_paths.h"
#include "common/registry.h"
#include "platform/current_machine.h"
#include "platform/machine_wrapper.h"
#include "support/test_machine.h"
#include "support/test_util.h"

namespace {

using identity::DiskIdentity;
using identity::NetworkAdapter;
using pelorin_test::Md5Hex;

// Registry prefix under which SetMediaSubType places each adapter's Connection key, the place
// RateAdapter reads, as the rating test shows.
constexpr char kAdapterKey[] =
    "System\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";

// The cast to unsigned char keeps std::toupper defined for bytes above 127; used to show that a
// fingerprint matches regardless of letter case.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Facts a test pins.
class PinnedFacts : public identity::HardwareFacts {
 public:
  // Handed out by copy on each call, so a test can change these fields between two Compute calls
  // and the next derivation sees the new facts.
  std::vector<NetworkAdapter> adapters;
  std::optional<DiskIdentity> disk;
  std::string cpu;

  std::vector<NetworkAdapter> Adapters() override { return adapters; }
  std::optional<DiskIdentity> Disk() override { return disk; }
  std::string ProcessorBrand() override { return cpu; }
};

// Builds the address 02:fc:00:00:00:<last>, so Adapter("eth0", 1) puts the hex text "02fc00000001"
// into the seed; type 6 is the default, and the wireless adapter in the rating test passes 71.
NetworkAdapter Adapter(const std::string& name, uint8_t last, uint32_t type = 6) {
  return NetworkAdapter{name, {0x02, 0xfc, 0x00, 0x00, 0x00, last}, type};
}

class DeviceIdTest : public ::testing::Test {
 protected:
  // With these defaults the first derivation is MD5 of "02fc00000001SN123ModelX1.0": address hex
  // followed by serial, model and revision.
  DeviceIdTest() {
    facts_.adapters = {Adapter("eth0", 1)};
    facts_.disk = DiskIdentity{"SN123", "ModelX", "1.0"};
    facts_.cpu = "Test CPU @ 3.0GHz";
  }
  // Runs the whole derivation, which reads and may rewrite the profile, and renders the result as
  // 32 hex digits.
  std::string Compute() {
    return identity::GuidHex(identity::ComputeDeviceGuid(facts_, identity::ProfilePath()));
  }
  std::string Profile() {
    std::string text;
    machine_.machine().ReadFile(identity::ProfilePath(), &text);
    return text;
  }
  void WriteProfile(const std::string& text) {
    const std::string path = identity::ProfilePath();
    // The parent folder is cut at the last backslash and created first, so the write has a folder
    // to go into.
    ASSERT_EQ(machine_.machine().CreateDirectories(path.substr(0, path.rfind('\\'))), 0u);
    ASSERT_EQ(machine_.machine().WriteFile(identity::ProfilePath(), text), 0u);
  }
  void SetMediaSubType(const std::string& adapter, uint32_t subtype, const std::string& pnp) {
    const std::string key = std::string(kAdapterKey) + adapter + "\\Connection";
    platform::Machine& m = machine_.machine();
    ASSERT_EQ(m.RegCreateKey(platform::Hive::kLocalMachine, key), 0u);
    // The DWORD is four little-endian bytes with only the low byte set, so subtype must stay below
    // 256; the tests pass 1 for wired and 2 for wireless.
    platform::RegValue value{platform::RegType::kDword, {static_cast<uint8_t>(subtype), 0, 0, 0}};
    ASSERT_EQ(m.RegSetValue(platform::Hive::kLocalMachine, key, "MediaSubType", value), 0u);
    // An empty pnp leaves PnpInstanceID unset, and the rating then rests on the subtype alone, as
    // wlan0 shows.
    if (!pnp.empty()) {
      ASSERT_TRUE(registry::WriteText(platform::Hive::kLocalMachine, key, "PnpInstanceID", pnp));
    }
  }

  pelorin_test::TestMachine machine_;
  PinnedFacts facts_;
};

// After deriving, the profile is written in a fixed CRLF layout that config5=1 closes.
TEST_F(DeviceIdTest, FirstRunDerivesFromAddressAndDiskAndWritesTheProfile) {
  const std::string id = Compute();
  EXPECT_EQ(id, Md5Hex("02fc00000001SN123ModelX1.0"));
  EXPECT_EQ(identity::ProfilePath(),
            *machine_.machine().KnownFolderPath(platform::KnownFolder::kRoamingAppData) +
                "\\Veltrix\\lumora\\GlobalMgr.db");
  EXPECT_EQ(Profile(), "[Profile]\r\nconfig1=" + id + "\r\nconfig2=" + Md5Hex("02fc00000001") +
                           "\r\nconfig3=" + Md5Hex("SN123ModelX1.0") +
                           "\r\nconfig4=" + Md5Hex("Test CPU @ 3.0GHz") + "\r\nconfig5=1\r\n");
}

// Deleting the profile leaves the result unchanged because the same facts derive the same
// identifier again.
TEST_F(DeviceIdTest, StableAcrossRunsAndAfterTheProfileIsDeleted) {
  const std::string id = Compute();
  EXPECT_EQ(Compute(), id);
  ASSERT_EQ(machine_.machine().RemoveFile(identity::ProfilePath()), 0u);
  EXPECT_EQ(Compute(), id);
}

// A stored identifier survives one changed fact: while the processor fingerprint and one of
// address or disk still match, config1 comes back unchanged.
TEST_F(DeviceIdTest, ReplacedAdapterOrDiskKeepsTheStoredIdentifier) {
  const std::string id = Compute();
  facts_.adapters = {Adapter("eth1", 9)};  // new adapter; disk and processor match
  EXPECT_EQ(Compute(), id);
  facts_.adapters = {Adapter("eth0", 1)};
  facts_.disk = DiskIdentity{"SN999", "ModelY", "2.0"};  // new disk; adapter and processor match
  EXPECT_EQ(Compute(), id);
}

// The stored value is deliberately not derivable, so a result equal to the derived hash proves the
// record was rejected rather than reused.
TEST_F(DeviceIdTest, ReplacedProcessorOrBothOthersGiveANewIdentifier) {
  // A stored identifier that the facts do not derive, so that a re-derivation shows.
  const std::string stored = "00112233445566778899aabbccddeeff";
  WriteProfile("[Profile]\r\nconfig1=" + stored + "\r\nconfig2=" + Md5Hex("02fc00000001") +
               "\r\nconfig3=" + Md5Hex("SN123ModelX1.0") +
               "\r\nconfig4=" + Md5Hex("Test CPU @ 3.0GHz") + "\r\nconfig5=1\r\n");
  EXPECT_EQ(Compute(), stored);

  // A new processor brand alone starts the derivation again, even with address and disk matching,
  // and config4 is rewritten.
  facts_.cpu = "Other CPU";
  EXPECT_EQ(Compute(), Md5Hex("02fc00000001SN123ModelX1.0"));
  EXPECT_THAT(Profile(), ::testing::HasSubstr("config4=" + Md5Hex("Other CPU")));

  // The profile now holds the fingerprint of "Other CPU", so the processor matches but address and
  // disk both differ, and the new address and disk are hashed.
  facts_.adapters = {Adapter("eth1", 9)};
  facts_.disk = DiskIdentity{"SN999", "ModelY", "2.0"};
  EXPECT_EQ(Compute(), Md5Hex("02fc00000009SN999ModelY2.0"));
}

// With an empty adapter list a fixed address text takes the adapter's place at the front of the
// seed.
TEST_F(DeviceIdTest, NoAdapterUsesTheFixedAddress) {
  facts_.adapters.clear();
  EXPECT_EQ(Compute(), Md5Hex("1a2b3c4d5e6fSN123ModelX1.0"));
}

TEST_F(DeviceIdTest, ProfileWithFewerFactsAddsTheProcessorToTheSeed) {
  // A record written without the disk fingerprint and without config5, while no disk answers
  // now either: the record is rejected and the processor brand joins the seed.
  facts_.disk.reset();
  // A config1 of 32 'a' is valid hexadecimal, so the rejection comes from the missing entries, not
  // from config1.
  WriteProfile("[Profile]\r\nconfig1=" + std::string(32, 'a') + "\r\nconfig2=" +
               Md5Hex("02fc00000001") + "\r\nconfig4=" + Md5Hex("Test CPU @ 3.0GHz") + "\r\n");
  const std::string id = Compute();
  EXPECT_EQ(id, Md5Hex("02fc00000001Test CPU @ 3.0GHz"));
  EXPECT_THAT(Profile(), ::testing::HasSubstr("config5=1\r\n"));
  // The rewritten record carries config5 and matches the current facts, so the second call gives
  // the same identifier.
  EXPECT_EQ(Compute(), id);  // and that record is then accepted
}

// Section and key names match regardless of case, LF and CRLF lines both parse, and fingerprints
// compare regardless of case; config1 must be 32 hexadecimal digits, and another section or an
// empty file falls back to derivation.
TEST_F(DeviceIdTest, StoredRecordIsReusedOnlyWhenItIsSound) {
  const std::string stored = "00112233445566778899aabbccddeeff";
  const std::string fingerprints = "\r\nconfig2=" + Md5Hex("02fc00000001") +
                                   "\r\nconfig3=" + Md5Hex("SN123ModelX1.0") +
                                   "\r\nconfig4=" + Md5Hex("Test CPU @ 3.0GHz");
  const std::string derived = Md5Hex("02fc00000001SN123ModelX1.0");
  struct Case {
    std::string what;
    std::string profile;
    std::string expected;
  } cases[] = {
      {"sound", "[Profile]\r\nconfig1=" + stored + fingerprints + "\r\nconfig5=1\r\n", stored},
      {"upper-case processor fingerprint, other key case, LF lines",
       "[profile]\nCONFIG1=" + stored + "\nconfig2=" + Md5Hex("02fc00000001") +
           "\nconfig3=" + Md5Hex("SN123ModelX1.0") +
           "\nconfig4=" + Upper(Md5Hex("Test CPU @ 3.0GHz")) + "\nconfig5=1\n",
       stored},
      {"short config1", "[Profile]\r\nconfig1=0011" + fingerprints + "\r\nconfig5=1\r\n", derived},
      {"config1 not hexadecimal",
       "[Profile]\r\nconfig1=" + std::string(32, 'z') + fingerprints + "\r\nconfig5=1\r\n",
       derived},
      {"other section", "[Other]\r\nconfig1=" + stored + fingerprints + "\r\nconfig5=1\r\n",
       derived},
      {"empty file", "", derived},
  };
  // Each case overwrites the whole profile, so no case depends on the one before it.
  for (const Case& c : cases) {
    WriteProfile(c.profile);
    EXPECT_EQ(Compute(), c.expected) << c.what;
  }
}

// Lower ratings are better: 0 wired PCI, 1 wireless, 2 wired elsewhere, 3 no registry key. A later
// adapter replaces the chosen one only when it rates strictly better, and wlan0 is passed over
// although it rates better than eth0.
TEST_F(DeviceIdTest, AdapterChoiceFollowsTheRegistryRating) {
  // eth0 first (rating 3, no key); wlan0 is rated better but is not Ethernet; eth2 (wired, not
  // PCI: 2) replaces eth0; eth3 (wired PCI: 0) replaces eth2; eth4 (PCI too) is not strictly
  // better.
  SetMediaSubType("wlan0", 2, "");
  SetMediaSubType("eth2", 1, "USB\\VID_0B95");
  SetMediaSubType("eth3", 1, "PCI\\VEN_8086");
  SetMediaSubType("eth4", 1, "PCI\\VEN_10EC");
  EXPECT_EQ(identity::RateAdapter("eth0"), 3);
  EXPECT_EQ(identity::RateAdapter("wlan0"), 1);
  EXPECT_EQ(identity::RateAdapter("eth2"), 2);
  EXPECT_EQ(identity::RateAdapter("eth3"), 0);

  std::vector<NetworkAdapter> adapters = {Adapter("eth0", 0), Adapter("wlan0", 1, 71),
                                          Adapter("eth2", 2), Adapter("eth3", 3),
                                          Adapter("eth4", 4)};
  // Index 5 is the last address byte, which Adapter sets to the list position, so the check names
  // the chosen adapter: eth3 here, since eth4 only ties it.
  EXPECT_EQ(identity::ChooseMacAddress(adapters)[5], 3);
  adapters.resize(3);
  EXPECT_EQ(identity::ChooseMacAddress(adapters)[5], 2);
  adapters.resize(2);
  // With only eth0 and wlan0, eth0 stays; alone, wlan0 is still used, so some adapter is always
  // taken when the list is not empty.
  EXPECT_EQ(identity::ChooseMacAddress(adapters)[5], 0);  // the first, whatever its kind
  EXPECT_EQ(identity::ChooseMacAddress({Adapter("wlan0", 1, 71)})[5], 1);
}

// A plain file blocks the folder, so the profile cannot be written; the identifier still comes
// back, and the second call gives the same value because it is derived again from unchanged facts.
TEST_F(DeviceIdTest, UnwritableProfileStillGivesTheIdentifier) {
  // A file where the "Veltrix" folder should be.
  const std::string roaming =
      *machine_.machine().KnownFolderPath(platform::KnownFolder::kRoamingAppData);
  ASSERT_EQ(machine_.machine().CreateDirectories(roaming), 0u);
  ASSERT_EQ(machine_.machine().WriteFile(roaming + "\\Veltrix", "x"), 0u);
  EXPECT_EQ(Compute(), Md5Hex("02fc00000001SN123ModelX1.0"));
  EXPECT_EQ(Compute(), Md5Hex("02fc00000001SN123ModelX1.0"));
}

// MachineHardwareFacts reads the JSON given to TestMachine: the MAC text is parsed into bytes, and
// a null disk_identity gives no disk.
TEST(DeviceIdMachineTest, MachineJsonPinsTheFacts) {
  pelorin_test::TestMachine machine(
      {{"network_adapters", {{{"name", "eth7"}, {"mac", "0A:0B:0C:0D:0E:0F"}, {"type", 6}}}},
       {"disk_identity", nullptr},
       {"processor_brand", "Pinned CPU"}});
  std::unique_ptr<identity::HardwareFacts> facts = identity::MachineHardwareFacts();
  std::vector<NetworkAdapter> adapters = facts->Adapters();
  ASSERT_EQ(adapters.size(), 1u);
  EXPECT_EQ(adapters[0].name, "eth7");
  EXPECT_EQ(adapters[0].mac, (std::array<uint8_t, 6>{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}));
  EXPECT_FALSE(facts->Disk());
  EXPECT_EQ(facts->ProcessorBrand(), "Pinned CPU");
  // With no disk answer, the seed in this case is the address hex alone; the processor brand does
  // not join it.
  EXPECT_EQ(identity::GuidHex(identity::ComputeDeviceGuid(*facts, identity::ProfilePath())),
            Md5Hex("0a0b0c0d0e0f"));
}

// A machine whose hardware queries all fail: no adapter list, no disk, no processor answer.
class NoHardwareMachine : public platform::MachineWrapper {
 public:
  using MachineWrapper::MachineWrapper;
  // Each override returns an error instead of forwarding to the wrapped machine, so only these
  // three queries fail while files and registry keep working.
  platform::WinError QueryCpu(platform::CpuFacts*) const override {
    return platform::kErrorNotSupported;
  }
  platform::WinError QueryNetworkAdapters(std::vector<NetworkAdapter>*) const override {
    return platform::kErrorNotSupported;
  }
  platform::WinError QueryDiskIdentity(DiskIdentity*) const override {
    return platform::kErrorIoDevice;
  }
};

TEST(DeviceIdMachineTest, FailingHardwareQueriesLeaveTheFixedAddressAlone) {
  pelorin_test::TestMachine machine(
      {{"network_adapters", {{{"name", "eth7"}, {"mac", "0A:0B:0C:0D:0E:0F"}, {"type", 6}}}},
       {"disk_identity", {{"serial", "S"}, {"model", "M"}, {"revision", "R"}}},
       {"processor_brand", "Pinned CPU"}});
  ProductPaths::Instance().Init("Pelorin");
  // ScopedMachine makes the wrapper the current machine for this scope, so MachineHardwareFacts
  // meets the failures although the JSON pins facts.
  platform::ScopedMachine failing(std::make_unique<NoHardwareMachine>(&machine.machine()));
  std::unique_ptr<identity::HardwareFacts> facts = identity::MachineHardwareFacts();
  EXPECT_TRUE(facts->Adapters().empty());
  EXPECT_FALSE(facts->Disk());
  EXPECT_EQ(facts->ProcessorBrand(), "");
  // The failed adapter query gives the fixed address, the failed disk query gives no disk, and the
  // empty brand adds nothing, so only the fixed address text is hashed.
  EXPECT_EQ(identity::GuidHex(identity::ComputeDeviceGuid(*facts, identity::ProfilePath())),
            Md5Hex("1a2b3c4d5e6f"));
}

TEST(DeviceIdMachineTest, HostIdentifierIsStableAndWellFormed) {
  // The TestMachine's default facts are used here, so only stability and the 32-digit lowercase
  // form are checked, not a value.
  pelorin_test::TestMachine machine;
  ProductPaths::Instance().Init("Pelorin");
  std::unique_ptr<identity::HardwareFacts> facts = identity::MachineHardwareFacts();
  const std::string first =
      identity::GuidHex(identity::ComputeDeviceGuid(*facts, identity::ProfilePath()));
  const std::string second = identity::GuidHex(
      identity::ComputeDeviceGuid(*identity::MachineHardwareFacts(), identity::ProfilePath()));
  EXPECT_EQ(first, second);
  EXPECT_THAT(first, ::testing::MatchesRegex("[0-9a-f]{32}"));

  // The process-wide identifier, and "svid" in both hives.
  const std::string& id = identity::DeviceIdentifier();
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  // The same address on both calls shows that DeviceIdentifier hands out one process-wide string
  // rather than a new one each time.
  EXPECT_EQ(&identity::DeviceIdentifier(), &id);
  ASSERT_TRUE(identity::WriteSvid());
  // WriteSvid stores that identifier as "svid" under this environment key in both the
  // local-machine and the current-user hive.
  const std::string env = ProductPaths::Instance().EnvKey();
  EXPECT_EQ(registry::ReadText(platform::Hive::kLocalMachine, env, "svid", ""), id);
  EXPECT_EQ(registry::ReadText(platform::Hive::kCurrentUser, env, "svid", ""), id);
}

}  // namespace
