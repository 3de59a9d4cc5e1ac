/*
 * Tests GlobalConfig on a TestMachine whose running executable is redirected to a test-written
 * installer file, so Init reads the block Encode appended to that file. The fixture builds the
 * machine, installs the InstallerCopy wrapper, initialises ProductPaths and starts the logger.
 * Each test writes the installer, calls Run to construct and Init a GlobalConfig, and reads the
 * log through Log(), which stops the logger first. Cases cover members taken from the block,
 * blocks that leave the defaults, --from-source, command-line overrides, registry writes on a
 * first install, and the member type rules of InstallConfig::FromJson.
 */
#include "common/global_config.h"

#include <gtest/gtest.h>

#include "common/config_block.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "common/registry.h"
#include "platform/current_machine.h"
#include "platform/machine_wrapper.h"
#include "support/test_machine.h"

namespace {

using platform::Hive;

constexpr const char* kInstaller = "C:\\Downloads\\PelorinInstaller.exe";
// 4096 leading bytes placed in front of each encoded block.
const std::string kImage(4096, '\x7f');

// The running executable is the installer copy the test wrote.
class InstallerCopy : public platform::MachineWrapper {
 public:
  using MachineWrapper::MachineWrapper;
  // Every other call is forwarded to the wrapped machine.
  std::string ModulePath() const override { return kInstaller; }
};

class GlobalConfigTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so machine_ exists before scoped_ wraps it. They are
  // destroyed in reverse, so the wrapper goes before the machine.
  GlobalConfigTest() : scoped_(std::make_unique<InstallerCopy>(&machine_.machine())) {
    paths_.Init("Pelorin");
    machine_.machine().CreateDirectories("C:\\Downloads");
    Logger::Instance().Start("pelorin_install");
  }
  ~GlobalConfigTest() override { Logger::Instance().Stop(); }

  void WriteInstaller(const std::string& bytes) {
    ASSERT_EQ(machine_.machine().WriteFile(kInstaller, bytes), 0u);
  }
  // Stops the logger before reading, so queued lines and the end banner are in the file. A test
  // that logs again afterwards must call Start first.
  std::string Log() {
    Logger::Instance().Stop();
    std::string data;
    machine_.machine().ReadFile(Logger::Instance().path(), &data);
    return data;
  }
  // Puts the program name in front, as argv[0] would be, then runs Init with the fixture's paths.
  std::unique_ptr<GlobalConfig> Run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "PelorinInstaller.exe");
    auto config = std::make_unique<GlobalConfig>(arguments);
    config->Init(paths_);
    return config;
  }

  pelorin_test::TestMachine machine_;
  platform::ScopedMachine scoped_;
  ProductPaths paths_;
};

const std::string kJson =
    R"({"channel_id":2300200001,"install_mode":2,"app_id":"com.veltrix.demo","display_name":"Demo",)"
    R"("client_pseudo_protocol":"pelorinapp://open?x=1","carousel_image_url":["http://a/1.png","http://a/2.png"],)"
    R"("create_service":0,"report_info":{"k":"v"}})";

TEST_F(GlobalConfigTest, EmbeddedBlockSuppliesTheMembers) {
  WriteInstaller(kImage + config_block::Encode(kJson));
  auto config = Run({});
  EXPECT_EQ(config->channel_id, 2300200001u);
  EXPECT_EQ(config->install_mode, 2);
  EXPECT_EQ(config->app_id, "com.veltrix.demo");
  EXPECT_EQ(config->display_name, "Demo");
  EXPECT_EQ(config->create_service, 0);
  EXPECT_EQ(config->pullup_type, 1);  // absent keys keep their defaults
  EXPECT_EQ(config->client_pseudo_protocol, "pelorinapp://open?x=1");
  ASSERT_EQ(config->carousel_images.size(), 2u);
  EXPECT_EQ(config->carousel_images[1].url, "http://a/2.png");
  EXPECT_FALSE(config->carousel_images[1].downloaded);
  // The client pseudo-protocol is cut out of the text that is stored and reported.
  std::string cut = kJson;
  // Only the 21-character protocol value is removed; its key and the empty quotes remain.
  cut.replace(cut.find("pelorinapp://open?x=1"), 21, "");
  EXPECT_EQ(config->install_config_text, cut);
  EXPECT_EQ(config->install_config_report, cut);
}

// Blocks that must leave every member at its default, with the line the log shows.
TEST_F(GlobalConfigTest, UnusableBlocksKeepDefaults) {
  std::string good = kImage + config_block::Encode(kJson);
  std::string damaged = good;
  damaged[kImage.size() + 3] ^= 1;
  std::string before_start = good;
  // Writing the file size into the trailer's length field makes the block appear to start before
  // byte 0.
  uint32_t huge = static_cast<uint32_t>(good.size());  // reaches before the first byte
  for (int i = 0; i < 4; ++i)
    before_start[good.size() - 38 + i] = static_cast<char>(huge >> (8 * i));
  // install_mode given as a string is a type error, so the parse fails.
  std::string mistyped = kImage + config_block::Encode(R"({"channel_id":7,"install_mode":"2"})");
  std::string not_object = kImage + config_block::Encode(R"([1,2])");

  struct Case {
    const char* name;
    std::string bytes;
    const char* log;
  } cases[] = {
      {"no block", kImage, "compare magic failed."},
      {"digest mismatch", damaged, "install json md5 mismatch"},
      {"length before the start", before_start, "ReadFile failed."},
      {"mistyped member", mistyped, "parse install json failed: "},
      {"not an object", not_object, "install source: [1,2]"},
  };
  for (const Case& c : cases) {
    // Log() stopped the logger in the previous case, so it is started again here.
    Logger::Instance().Start("pelorin_install");
    WriteInstaller(c.bytes);
    auto config = Run({});
    EXPECT_EQ(config->channel_id, 2000u) << c.name;
    EXPECT_EQ(config->install_mode, 0) << c.name;
    EXPECT_EQ(config->version, "1.0.0.0") << c.name;
    EXPECT_NE(Log().find(c.log), std::string::npos) << c.name;
  }
}

TEST_F(GlobalConfigTest, LowerCaseDigestIsAccepted) {
  std::string bytes = kImage + config_block::Encode(kJson);
  // The 32 digest characters end two bytes before the end of the file.
  for (size_t i = bytes.size() - 34; i < bytes.size() - 2; ++i) bytes[i] = std::tolower(bytes[i]);
  WriteInstaller(bytes);
  EXPECT_EQ(Run({})->channel_id, 2300200001u);
}

TEST_F(GlobalConfigTest, FromSourceReplacesTheBlock) {
  WriteInstaller(kImage + config_block::Encode(kJson));
  auto config = Run({"--from-source", R"({"channel_id":55,"version":"9.9"})"});
  EXPECT_EQ(config->channel_id, 55u);
  EXPECT_EQ(config->version, "9.9");
  // install_mode and app_id take their defaults rather than the block's values, and the log shows
  // the block was never examined.
  EXPECT_EQ(config->install_mode, 0);
  EXPECT_TRUE(config->app_id.empty());
  EXPECT_EQ(Log().find("compare magic"), std::string::npos);

  // Invalid UTF-8 is replaced on the way in, as the Windows build's conversion does.
  auto bad = Run({"--from-source=\xFF"});
  // The invalid byte comes out as the UTF-8 encoding of U+FFFD.
  EXPECT_EQ(bad->install_config_text, "\xEF\xBF\xBD");
}

TEST_F(GlobalConfigTest, CommandLineOverrides) {
  WriteInstaller(kImage + config_block::Encode(kJson));
  struct Case {
    std::vector<std::string> arguments;
    int32_t install_mode;
  } cases[] = {
      {{"--mode", "0"}, 0},
      {{"--mode=2", "/s"}, 1},  // "/S" wins whatever "mode" says, in any case
      {{"/S", "--mode", "0"}, 1},
      {{"--mode=x"}, 2},  // does not convert: the JSON's value stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.arguments)->install_mode, c.install_mode)
        << ::testing::PrintToString(c.arguments);
  }

  // --bogus is skipped without taking --install-ui=1 as its value.
  auto config = Run({"--force-channel", "77", "--install-action=1", "--full-install", "1",
                     "--disable-self-update=0", "--download-directory", "E:\\dl", "--app-id=com.y",
                     "--sdk-product", "host", "--client-type", "12", "--bogus", "--install-ui=1"});
  EXPECT_EQ(config->channel_id, 77u);
  EXPECT_EQ(config->install_action, 1);
  EXPECT_TRUE(config->full_install);
  EXPECT_FALSE(config->disable_self_update);
  EXPECT_EQ(config->download_directory, "E:\\dl");
  EXPECT_EQ(config->app_id, "com.y");
  EXPECT_EQ(config->sdk_product, "host");
  EXPECT_EQ(config->client_type, 12);
  EXPECT_EQ(config->install_ui, 1);
  std::string log = Log();
  // The log records the JSON's channel next to the forced one. The pull-up type and install mode
  // still come from the block.
  EXPECT_NE(log.find("[ForceChannel][Origin]:2300200001 [Force]: 77"), std::string::npos);
  EXPECT_NE(log.find("[PullupType]: 1 [InstallMode]: 2"), std::string::npos);
}

TEST_F(GlobalConfigTest, FirstInstallWritesRegistryOnlyWhenNotInstalled) {
  // 4294967301 is 2^32 + 5, so the stored ChannelId is 5, while the log keeps the full number.
  std::string json = R"({"channel_id":4294967301,"client_type":7})";
  WriteInstaller(kImage + config_block::Encode(json));
  Run({});
  std::string key = paths_.ProductKey();
  EXPECT_EQ(registry::ReadQword(Hive::kLocalMachine, key, "ChannelId"), 5u);  // low 32 bits
  EXPECT_EQ(registry::ReadQword(Hive::kLocalMachine, key, "ClientType"), 7u);
  EXPECT_EQ(registry::ReadQword(Hive::kCurrentUser, key, "ClientType"), 7u);
  // InstallSource holds the JSON text itself.
  EXPECT_EQ(registry::ReadText(Hive::kLocalMachine, key, "InstallSource", ""), json);
  EXPECT_NE(Log().find("set channel id: 4294967301"), std::string::npos);

  // Installed product: nothing is written.
  registry::WriteText(Hive::kLocalMachine, paths_.KeyOf(1), "Version", "2.0");
  std::string dir = "C:\\Program Files\\Veltrix\\Pelorin\\Application\\2.0";
  machine_.machine().CreateDirectories(dir);
  machine_.machine().WriteFile(dir + "\\PelorinStore.exe", "x");
  machine_.machine().WriteFile(dir + "\\Pelorin.exe", "x");
  ProductPaths installed;
  installed.Init("Pelorin");
  // A different channel comes in through --from-source. ChannelId staying at 5 shows nothing was
  // written.
  GlobalConfig config({"PelorinInstaller.exe", "--from-source", R"({"channel_id":9})"});
  config.Init(installed);
  EXPECT_EQ(registry::ReadQword(Hive::kLocalMachine, key, "ChannelId"), 5u);
}

TEST(InstallConfigTest, StrictMemberTypes) {
  struct Case {
    const char* json;
    bool accepted;
  } cases[] = {
      {R"({"install_mode":1})", true},
      {R"({"install_mode":-1})", true},
      {R"({"install_mode":"1"})", false},
      {R"({"install_mode":1.5})", false},
      {R"({"install_mode":true})", false},
      {R"({"install_mode":2147483648})", false},
      {R"({"channel_id":-1})", false},
      {R"({"channel_id":18446744073709551615})", true},
      {R"({"version":1})", false},
      {R"({"carousel_image_url":"x"})", false},
      {R"({"carousel_image_url":["x",1]})", false},
      {R"({"unknown":[{}],"oem_type":"x"})", true},
      {R"("text")", true},
      {"", false},
      {"{", false},
  };
  for (const Case& c : cases) {
    // FromJson throws to reject a case. Integers must be whole numbers within their type's range,
    // and text and image-list members must keep their JSON types. The case with an unknown key is
    // accepted, and so is a bare top-level string. Empty or unfinished text fails to parse.
    bool accepted = true;
    try {
      InstallConfig::FromJson(c.json);
    } catch (const std::exception&) {
      accepted = false;
    }
    EXPECT_EQ(accepted, c.accepted) << c.json;
  }
}

}  // namespace
