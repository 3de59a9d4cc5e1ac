/*
 * Tests ProductPaths and the registry readers against a TestMachine's registry and file system.
 * SetRaw stores raw typed bytes so that tests can plant values of the wrong type or shape. Those
 * values are then read back through registry::ReadText, registry::ReadQword or the ProductPaths
 * accessors. The fixture calls Init("Pelorin") before each test. The tests cover type-strict
 * reading, which hive wins for each setting, case-insensitive names, the directories and keys
 * derived for each component type, and the per-object caching of IsProductInstalled.
 */
#include "common/product_paths.h"

#include <gtest/gtest.h>

#include "common/registry.h"
#include "platform/current_machine.h"
#include "platform/text.h"
#include "support/test_machine.h"

namespace {

using platform::Hive;
using platform::RegType;

constexpr const char* kKey = "SOFTWARE\\Veltrix\\Pelorin";

// Creates the key, then stores the bytes unchanged under the given type. A failed ASSERT only
// returns from this helper; the calling test carries on.
void SetRaw(Hive hive, const std::string& key, const std::string& name, RegType type,
            std::vector<uint8_t> data) {
  platform::Machine& m = platform::Current();
  ASSERT_EQ(m.RegCreateKey(hive, key), 0u);
  ASSERT_EQ(m.RegSetValue(hive, key, name, {type, std::move(data)}), 0u);
}

// Gives the eight little-endian bytes of v: 0x100000007 becomes 07 00 00 00 01 00 00 00.
std::vector<uint8_t> Qword(uint64_t v) {
  std::vector<uint8_t> bytes(8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  return bytes;
}

class ProductPathsTest : public ::testing::Test {
 protected:
  // Init runs in the constructor body, after both members have been built.
  ProductPathsTest() { paths.Init("Pelorin"); }
  pelorin_test::TestMachine machine;
  ProductPaths paths;
};

// Values written by other programs with the wrong type or shape read as their defaults.
TEST_F(ProductPathsTest, TypeStrictReaders) {
  // REG_SZ data is accepted only with an even size ending in a two-byte NUL; anything else gives
  // "dflt". {0,0} is a valid empty text, and an inner NUL pair ends the text early. REG_QWORD and
  // REG_BINARY data is never read as text.
  struct Case {
    const char* name;
    RegType type;
    std::vector<uint8_t> data;
    std::string text;  // ReadText with default "dflt"
  } cases[] = {
      {"sz", RegType::kSz, platform::ToRegSz("D:\\x"), "D:\\x"},
      {"expand", RegType::kExpandSz, platform::ToRegSz("%TEMP%"), "%TEMP%"},
      {"no terminator", RegType::kSz, {'a', 0, 'b', 0}, "dflt"},
      {"odd size", RegType::kSz, {'a', 0, 0}, "dflt"},
      {"one byte", RegType::kSz, {0}, "dflt"},
      {"empty text", RegType::kSz, {0, 0}, ""},
      {"inner NUL", RegType::kSz, {'a', 0, 0, 0, 'b', 0, 0, 0}, "a"},
      {"qword as text", RegType::kQword, Qword(1), "dflt"},
      {"binary", RegType::kBinary, platform::ToRegSz("x"), "dflt"},
  };
  for (const Case& c : cases) {
    SetRaw(Hive::kLocalMachine, kKey, c.name, c.type, c.data);
    EXPECT_EQ(registry::ReadText(Hive::kLocalMachine, kKey, c.name, "dflt"), c.text) << c.name;
  }
  EXPECT_EQ(registry::ReadText(Hive::kLocalMachine, kKey, "missing", "dflt"), "dflt");

  // ReadQword gives nullopt both for seven bytes of REG_QWORD data and for a DWORD.
  SetRaw(Hive::kLocalMachine, kKey, "q7", RegType::kQword, {1, 2, 3, 4, 5, 6, 7});
  SetRaw(Hive::kLocalMachine, kKey, "dword", RegType::kDword, {5, 0, 0, 0});
  EXPECT_EQ(registry::ReadQword(Hive::kLocalMachine, kKey, "q7"), std::nullopt);
  EXPECT_EQ(registry::ReadQword(Hive::kLocalMachine, kKey, "dword"), std::nullopt);
}

TEST_F(ProductPathsTest, ChannelIdAndClientType) {
  // These are the values returned when nothing is stored.
  EXPECT_EQ(paths.ChannelId(), 2000);
  EXPECT_EQ(paths.ClientType(), -1);
  SetRaw(Hive::kLocalMachine, kKey, "ChannelId", RegType::kDword, {7, 0, 0, 0});
  EXPECT_EQ(paths.ChannelId(), 2000);  // a DWORD is not taken
  // 0x100000007 has 7 in its low 32 bits; the 1 above them is dropped.
  SetRaw(Hive::kLocalMachine, kKey, "ChannelId", RegType::kQword, Qword(0x100000007));
  EXPECT_EQ(paths.ChannelId(), 7);  // low 32 bits

  SetRaw(Hive::kLocalMachine, kKey, "ClientType", RegType::kQword, Qword(30));
  EXPECT_EQ(paths.ClientType(), 30);  // only in HKLM
  // -1 is stored in HKLM as a QWORD with every bit set.
  ASSERT_TRUE(paths.SetClientType(-1));
  EXPECT_EQ(paths.ClientType(), -1);
  EXPECT_EQ(registry::ReadQword(Hive::kLocalMachine, kKey, "ClientType"), ~0ull);
  SetRaw(Hive::kCurrentUser, kKey, "ClientType", RegType::kQword, Qword(12));
  EXPECT_EQ(paths.ClientType(), 12);  // HKCU first
}

TEST_F(ProductPathsTest, ApiDebugMode) {
  EXPECT_FALSE(paths.IsApiDebugMode());
  // HKCU holding 0 does not hide HKLM's 1.
  SetRaw(Hive::kCurrentUser, kKey, "api_debug_mode", RegType::kQword, Qword(0));
  SetRaw(Hive::kLocalMachine, kKey, "api_debug_mode", RegType::kQword, Qword(1));
  EXPECT_TRUE(paths.IsApiDebugMode());
  // Once HKLM's value is a DWORD it no longer counts, and HKCU's 0 leaves the mode off.
  SetRaw(Hive::kLocalMachine, kKey, "api_debug_mode", RegType::kDword, {1, 0, 0, 0});
  EXPECT_FALSE(paths.IsApiDebugMode());
}

TEST_F(ProductPathsTest, NamesCompareWithoutCase) {
  // The key path and value name differ in case from kKey and "InstallPath", yet InstallPath finds
  // the value.
  SetRaw(Hive::kLocalMachine, "software\\veltrix\\PELORIN", "installpath", RegType::kSz,
         platform::ToRegSz("C:\\Apps\\Pelorin"));
  EXPECT_EQ(paths.InstallPath(), "C:\\Apps\\Pelorin");
  // InstallPath also creates its directory, found here through a lower-case path.
  EXPECT_TRUE(machine.machine().GetAttributes("c:\\apps\\pelorin") &
              platform::kFileAttributeDirectory);
}

TEST_F(ProductPathsTest, DirectoriesAndKeys) {
  platform::Machine& m = machine.machine();
  EXPECT_EQ(paths.ProductKey(), "SOFTWARE\\Veltrix\\Pelorin");
  EXPECT_EQ(paths.BoxKey(), "SOFTWARE\\PelorinBox");
  EXPECT_EQ(paths.InstallPath(), "C:\\Program Files\\Veltrix\\Pelorin");
  EXPECT_TRUE(m.GetAttributes("C:\\Program Files\\Veltrix\\Pelorin") &
              platform::kFileAttributeDirectory);
  EXPECT_EQ(paths.DataPath(), "C:\\PelorinData");
  EXPECT_EQ(paths.AppDir(), "C:\\PelorinData\\app");
  EXPECT_EQ(paths.DbDir(),
            *m.KnownFolderPath(platform::KnownFolder::kRoamingAppData) + "\\Veltrix\\Pelorin\\db");
  // Types 2 and 7 map to their own folders; type 8 gives an empty string, as KeyOf(8) does below.
  EXPECT_EQ(paths.ComponentDir(2), "C:\\Program Files\\PelorinBox");
  EXPECT_EQ(paths.ComponentDir(7), "C:\\Program Files\\Veltrix\\Pelorin\\XPCLaunch");
  EXPECT_EQ(paths.ComponentDir(8), "");
  EXPECT_EQ(paths.TempDir(TempKind::kTips), *m.KnownFolderPath(platform::KnownFolder::kTemp) +
                                                "\\Veltrix\\Pelorin\\resources\\tips");
  // TempDir creates the directory it returns.
  EXPECT_TRUE(m.GetAttributes(paths.TempDir(TempKind::kTips)) & platform::kFileAttributeDirectory);

  struct {
    int type;
    const char* key;
  } keys[] = {{0, "SOFTWARE\\Veltrix\\Pelorin"},
              {1, "SOFTWARE\\Veltrix\\Pelorin\\Pelorin"},
              {2, "SOFTWARE\\PelorinBox"},
              {7, "SOFTWARE\\Veltrix\\Pelorin\\HybridCloudRuntime"},
              {8, ""}};
  for (const auto& k : keys) EXPECT_EQ(paths.KeyOf(k.type), k.key) << k.type;

  // ComponentVersionDir(4) appends the Version value read from KeyOf(4). Type 5 gets no version
  // folder, and type 0 gets no path at all.
  SetRaw(Hive::kLocalMachine, paths.KeyOf(4), "Version", RegType::kSz, platform::ToRegSz("4.2"));
  EXPECT_EQ(paths.ComponentVersionDir(4), "C:\\Program Files\\Veltrix\\Pelorin\\PlexaRuntime\\4.2");
  EXPECT_EQ(paths.ComponentVersionDir(5), "C:\\Program Files\\Veltrix\\Pelorin\\Zentorb");
  EXPECT_EQ(paths.ComponentVersionDir(0), "");
}

TEST_F(ProductPathsTest, InstalledNeedsVersionAndBothProgramsAndIsCached) {
  SetRaw(Hive::kLocalMachine, paths.KeyOf(1), "Version", RegType::kSz,
         platform::ToRegSz("2.1.0.5"));
  std::string dir = "C:\\Program Files\\Veltrix\\Pelorin\\Application\\2.1.0.5";
  platform::Machine& m = machine.machine();
  ASSERT_EQ(m.CreateDirectories(dir), 0u);
  ASSERT_EQ(m.WriteFile(dir + "\\PelorinStore.exe", "x"), 0u);
  {
    ProductPaths fresh;
    fresh.Init("Pelorin");
    EXPECT_FALSE(fresh.IsProductInstalled());  // Pelorin.exe missing
    ASSERT_EQ(m.WriteFile(dir + "\\Pelorin.exe", "x"), 0u);
    EXPECT_FALSE(fresh.IsProductInstalled());  // the first answer stays
  }
  ProductPaths fresh;
  fresh.Init("Pelorin");
  EXPECT_TRUE(fresh.IsProductInstalled());
}

}  // namespace
