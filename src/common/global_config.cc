/*
 * Builds the installer's process-wide settings. InstallConfig::FromJson parses the block's JSON
 * strictly through the Read helpers. GlobalConfig, one static instance, registers the option table
 * and parses the arguments. Init then runs three steps in a fixed order: the configuration (from
 * --from-source or from the block at the end of the running module), the default paths from the
 * drive rules, and finally the command-line overrides, so the command line wins over both. When
 * the product is not yet installed, Init also records the channel, client type and configuration
 * text under the product's registry key.
 */
#include "common/global_config.h"

#include <fmt/core.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/config_block.h"
#include "common/drive_choice.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "common/registry.h"
#include "platform/current_machine.h"
#include "platform/text.h"

namespace {

using Json = nlohmann::json;

// The members are read strictly: a number where text belongs, a fraction, a boolean or a value
// out of range rejects the whole JSON rather than being converted into something nobody wrote.
void ReadInt32(const Json& object, const char* key, int32_t* member) {
  // An absent key leaves the member's default. Examples: 7 stores 7, and -5 arrives as a signed
  // integer and stores -5. 3000000000 arrives unsigned but is above INT32_MAX, so it throws, as do
  // 1.5, true and "7".
  auto it = object.find(key);
  if (it == object.end()) return;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      uint64_t value = it->get<uint64_t>();
      if (value <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        *member = static_cast<int32_t>(value);
        return;
      }
    } else {
      int64_t value = it->get<int64_t>();
      if (value >= std::numeric_limits<int32_t>::min() &&
          value <= std::numeric_limits<int32_t>::max()) {
        *member = static_cast<int32_t>(value);
        return;
      }
    }
  }
  throw std::invalid_argument(
      fmt::format("\"{}\" must be a 32-bit integer, not {}", key, it->dump()));
}

// nlohmann parses non-negative integers as unsigned, so 0 and 18446744073709551615 pass. -1
// arrives signed and 2.0 arrives as a float, so both throw.
void ReadUint64(const Json& object, const char* key, uint64_t* member) {
  auto it = object.find(key);
  if (it == object.end()) return;
  if (!it->is_number_unsigned()) {
    throw std::invalid_argument(
        fmt::format("\"{}\" must be an unsigned integer, not {}", key, it->dump()));
  }
  *member = it->get<uint64_t>();
}

// A number is not turned into text; it throws like any other non-string value.
void ReadText(const Json& object, const char* key, std::string* member) {
  auto it = object.find(key);
  if (it == object.end()) return;
  if (!it->is_string()) {
    throw std::invalid_argument(fmt::format("\"{}\" must be text, not {}", key, it->dump()));
  }
  *member = it->get<std::string>();
}

void ReadTextArray(const Json& object, const char* key, std::vector<std::string>* member) {
  auto it = object.find(key);
  if (it == object.end()) return;
  // Items collect in a local vector, so the member is replaced only after every item proved to be
  // text. [] stores an empty list, and ["a", 1] throws and leaves the member as it was.
  std::vector<std::string> values;
  bool valid = it->is_array();
  if (valid) {
    for (const auto& item : *it) {
      if (!item.is_string()) {
        valid = false;
        break;
      }
      values.push_back(item.get<std::string>());
    }
  }
  if (!valid) {
    throw std::invalid_argument(
        fmt::format("\"{}\" must be an array of text, not {}", key, it->dump()));
  }
  *member = std::move(values);
}

// Maps each block status to the log line written when the configuration cannot be read. kOk and
// any unlisted value give empty text.
const char* BlockMessage(config_block::Status status) {
  switch (status) {
    case config_block::Status::kOk:
      return "";
    case config_block::Status::kNoSize:
      return "GetFileSizeEx failed.";
    case config_block::Status::kTrailerUnreadable:
      return "ReadFile read magic block failed.";
    case config_block::Status::kBadMagic:
      return "compare magic failed.";
    case config_block::Status::kBlockUnreadable:
      return "ReadFile failed.";
    case config_block::Status::kDigestMismatch:
      return "install json md5 mismatch";
    case config_block::Status::kNotTerminated:
      return "install json not terminated";
  }
  return "";
}

}  // namespace

InstallConfig InstallConfig::FromJson(const std::string& json_text) {
  Json json = Json::parse(json_text);  // throws on empty text and bad JSON
  InstallConfig config;
  // Valid JSON that is not an object, such as [] or 5, yields the defaults without error. The
  // first bad member throws out of the whole call, so a caller gets all members or none.
  if (!json.is_object()) return config;
  ReadUint64(json, "channel_id", &config.channel_id);
  ReadUint64(json, "build_id", &config.build_id);
  ReadText(json, "source_trace", &config.source_trace);
  ReadText(json, "version", &config.version);
  ReadInt32(json, "client_type", &config.client_type);
  ReadText(json, "pelorin_main_version", &config.main_version);
  ReadInt32(json, "app_type", &config.app_type);
  ReadText(json, "app_id", &config.app_id);
  ReadText(json, "display_name", &config.display_name);
  ReadInt32(json, "auto_start_market", &config.auto_start_market);
  ReadInt32(json, "create_desktop_link", &config.create_desktop_link);
  ReadInt32(json, "create_start_menu_link", &config.create_start_menu_link);
  ReadInt32(json, "create_service", &config.create_service);
  ReadInt32(json, "show_tray_icon", &config.show_tray_icon);
  ReadText(json, "client_pseudo_protocol", &config.client_pseudo_protocol);
  ReadTextArray(json, "carousel_image_url", &config.carousel_image_url);
  ReadInt32(json, "install_mode", &config.install_mode);
  ReadInt32(json, "pullup_type", &config.pullup_type);
  ReadInt32(json, "app_pullup_type", &config.app_pullup_type);
  ReadInt32(json, "install_priority", &config.install_priority);
  return config;
}

GlobalConfig& GlobalConfig::Instance() {
  // Built once, on the first call, from an empty argument list; SetArguments parses the real ones.
  static GlobalConfig config;
  return config;
}

GlobalConfig::GlobalConfig() : GlobalConfig(std::vector<std::string>{}) {}

GlobalConfig::GlobalConfig(std::vector<std::string> arguments) {
  // Every option is registered with its type before the first parse, so Parse knows each name in
  // the Options table.
  for (const InstallerOption& option : Options()) options_.Add(option.name, option.type);
  SetArguments(std::move(arguments));
}

std::span<const InstallerOption> GlobalConfig::Options() {
  using Type = OptionParser::Type;
  // Static storage keeps the returned span valid for the whole program. The constructor and
  // HelpText walk this same table.
  static constexpr InstallerOption kOptions[] = {
      {"mode", Type::kInt32, "install mode: 0 normal, 1 the window starts by itself, 2 silent"},
      {"force-channel", Type::kUint64, "replaces the configuration's channel_id"},
      {"from-source", Type::kText, "use this JSON instead of the configuration in the file"},
      {"install-action", Type::kInt32, "0 download and install, 1 download only, 2 install only"},
      {"install-ui", Type::kInt32, "1 selects the SDK window"},
      {"full-install", Type::kInt32, "any value but 0 selects every component"},
      {"show-install-tips", Type::kInt32, "any value but 0 shows the install tips"},
      {"disable-self-update", Type::kInt32, "any value but 0 skips the self-update check"},
      {"pullup-type", Type::kInt32, "overrides pullup_type"},
      {"auto-start-market", Type::kInt32, "overrides auto_start_market"},
      {"client-type", Type::kInt32, "overrides client_type"},
      {"create-desktop-link", Type::kInt32, "overrides create_desktop_link"},
      {"create-start-menu-link", Type::kInt32, "overrides create_start_menu_link"},
      {"show-tray-icon", Type::kInt32, "overrides show_tray_icon"},
      {"engine-type", Type::kInt32, "overrides the engine type"},
      {"install-priority", Type::kInt32, "overrides install_priority"},
      {"app-id", Type::kText, "the app to open after the install"},
      {"download-directory", Type::kText, "where the component archives are downloaded"},
      {"pseudo-protocol", Type::kText, "the link handed to the store after the install"},
      {"sdk-product", Type::kText, "the product the SDK window installs for"},
  };
  return kOptions;
}

std::string GlobalConfig::HelpText() {
  std::string text =
      "usage: PelorinInstaller.exe [--name value | --name=value]... [/S]\n"
      "Installs Pelorin with the configuration carried at the end of this file.\n"
      "An option whose value does not convert is ignored.\n\n";
  for (const InstallerOption& option : Options()) {
    const char* kind = option.type == OptionParser::Type::kText ? "TEXT" : "N";
    // The name and kind are padded together to 24 columns after "--", 26 in all, which matches the
    // width used for /S and --help below. Example: "mode N" followed by its help text.
    text += fmt::format("  --{:<24} {}\n", fmt::format("{} {}", option.name, kind), option.help);
  }
  text += fmt::format("  {:<26} {}\n", "/S", "install mode 1, whatever --mode says");
  text += fmt::format("  {:<26} {}\n", "--help", "prints this text");
  text +=
      "\nThe exit code is the install's result code (0 installed); 0 also when another\n"
      "installer is running. Run from a terminal, the installer prints its result code and the\n"
      "path of its log when it ends.\n";
  return text;
}

bool GlobalConfig::WantsHelp(const std::vector<std::string>& arguments) {
  // Index 0 is the program path and is skipped. Only the exact words match, so "--help=1" does
  // not.
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--help" || arguments[i] == "/?") return true;
  }
  return false;
}

void GlobalConfig::RecordResult(ResultCode code, std::initializer_list<int32_t> details) {
  // Details fill the four slots in order. Details past four are dropped, and missing ones leave
  // the later slots as they were, which is why ResetResults passes four zeros. The code itself is
  // stored after the details.
  std::atomic<int32_t>* const slots[] = {&detail_code_0, &detail_code_1, &detail_code_2,
                                         &detail_code_3};
  size_t index = 0;
  for (int32_t detail : details) {
    if (index == std::size(slots)) break;
    slots[index++]->store(detail);
  }
  result_code = static_cast<int32_t>(code);
}

void GlobalConfig::ResetResults() {
  quit_requested = false;
  RecordResult(ResultCode::kInstalled, {0, 0, 0, 0});
  ui_state = 0;
  install_start_ticks = 0;
  install_duration = 0;
  // The atomic fields above are set without the lock; only the texts are guarded by result_mutex.
  std::lock_guard lock(result_mutex);
  error_message.clear();
  error_message_1.clear();
  error_message_2.clear();
  current_component.clear();
}

void GlobalConfig::SetArguments(std::vector<std::string> arguments) {
  arguments_ = std::move(arguments);
  // The vector is kept as a member because ParseCmd scans it again for /S.
  options_.Parse(arguments_);
}

void GlobalConfig::Init(const ProductPaths& paths) {
  // The configuration comes first and the command line last, so options override both the JSON
  // values and the default paths, such as --download-directory.
  InitInstallConfig();
  InitDefaultPaths();
  ParseCmd();
  LOG("install version: {}", version);
  if (!paths.IsProductInstalled()) {
    LOG("set channel id: {}", channel_id);
    using platform::Hive;
    // Only the low 32 bits are stored. Example: channel 0x100000005 is written as 5.
    registry::WriteNumber(Hive::kLocalMachine, paths.ProductKey(), "ChannelId",
                          channel_id & 0xFFFFFFFFu);
    paths.SetClientType(client_type);
    registry::WriteText(Hive::kLocalMachine, paths.ProductKey(), "InstallSource",
                        install_config_text);
  }
}

void GlobalConfig::ReadInstallConfig() {
  // Both texts are cleared first, so any failure leaves them empty. FromJson then throws on the
  // empty text, InitInstallConfig logs that, and the defaults stay.
  install_config_text.clear();
  install_config_report.clear();
  platform::Machine& machine = platform::Current();
  platform::WinError error = platform::kErrorSuccess;
  std::unique_ptr<platform::File> file =
      machine.OpenFile(machine.ModulePath(), platform::OpenMode::kRead, &error);
  if (!file) {
    LOG("open module file failed: {}, {}", error, machine.ModulePath());
    return;
  }
  config_block::FileSource source(*file);
  config_block::Block block;
  config_block::Status status = config_block::Read(source, &block);
  if (status != config_block::Status::kOk) {
    LOG("{}", BlockMessage(status));
    return;
  }
  install_config_text = block.json;
  install_config_report = install_config_text;
}

void GlobalConfig::InitInstallConfig() {
  if (auto source = options_.Text("from-source")) {
    // Through UTF-16 and back, which replaces invalid sequences as the Windows build does.
    install_config_text = platform::Utf16ToUtf8(platform::Utf8ToUtf16(*source));
    install_config_report = install_config_text;
  } else {
    ReadInstallConfig();
  }
  LOG("install source: {}", install_config_text);

  try {
    // The parsed InstallConfig replaces only the base part of *this. When FromJson throws, the
    // assignment never happens and every member keeps its earlier value.
    static_cast<InstallConfig&>(*this) = InstallConfig::FromJson(install_config_text);
  } catch (const std::exception& e) {
    LOG("parse install json failed: {} raw: {}", e.what(), install_config_text);
  }

  // Adds one entry per configured URL; the entry's other two fields start as false and empty text.
  for (const auto& url : carousel_image_url) carousel_images.push_back({false, url, ""});

  // Cuts the first occurrence of the protocol value out of both texts. The text written later by
  // Init as InstallSource therefore lacks it, while the parsed client_pseudo_protocol member keeps
  // it. The log line above still shows the full text.
  if (!client_pseudo_protocol.empty()) {
    size_t at = install_config_text.find(client_pseudo_protocol);
    if (at != std::string::npos) {
      install_config_text.erase(at, client_pseudo_protocol.size());
      install_config_report = install_config_text;
    }
  }
}

void GlobalConfig::InitDefaultPaths() {
  platform::Machine& machine = platform::Current();
  drive_choice::SolidState solid =
      drive_choice::FindSolidStateDisks(machine, drive_choice::BuildDiskMap(machine));
  ssd_drives = solid.ssd_drives;
  drive_choice::GeneralDrive general = drive_choice::ChooseInstallDrive(machine);

  char install_letter = general.letter;
  // The solid-state letter replaces the general drive only above 20 whole GiB: 21 moves the
  // install directory there, 20 does not. data_path and the download directory stay on the general
  // drive either way.
  if (solid.best && solid.best_free_gib > 20) {
    install_letter = *solid.best;
    recommended_drive = *solid.best;
  }
  install_dir = fmt::format("{}:\\Program Files\\{}\\{}", install_letter, "Veltrix", "Pelorin");
  data_path = fmt::format("{}:\\{}", general.letter, "PelorinData");
  download_directory = data_path + "\\Component";
}

void GlobalConfig::ParseCmd() {
  if (auto channel = options_.Uint64("force-channel")) {
    // Logs the configured channel next to the forced one before replacing it.
    LOG("[ForceChannel][Origin]:{} [Force]: {}", channel_id, *channel);
    channel_id = *channel;
  }
  if (auto value = options_.Int32("pullup-type")) pullup_type = *value;

  silent_switch = false;
  // /S matches without regard to case, anywhere after the program path. It sets install mode 1
  // even when --mode is also given.
  for (size_t i = 1; i < arguments_.size(); ++i) {
    if (platform::EqualsIgnoreCase(arguments_[i], "/S")) silent_switch = true;
  }
  if (silent_switch) {
    install_mode = 1;
  } else if (auto value = options_.Int32("mode")) {
    install_mode = *value;
  }

  // Any nonzero value turns into true and 0 into false. An absent option leaves the current value.
  if (auto value = options_.Int32("show-install-tips")) show_install_tips = *value != 0;
  if (auto value = options_.Int32("disable-self-update")) disable_self_update = *value != 0;
  if (auto value = options_.Int32("full-install")) full_install = *value != 0;
  if (auto value = options_.Int32("auto-start-market")) auto_start_market = *value;
  if (auto value = options_.Int32("client-type")) client_type = *value;
  if (auto value = options_.Int32("create-desktop-link")) create_desktop_link = *value;
  if (auto value = options_.Int32("create-start-menu-link")) create_start_menu_link = *value;
  if (auto value = options_.Int32("show-tray-icon")) show_tray_icon = *value;
  if (auto value = options_.Int32("engine-type")) engine_type = *value;
  if (auto value = options_.Int32("install-action")) install_action = *value;
  if (auto value = options_.Int32("install-ui")) install_ui = *value;
  if (auto value = options_.Int32("install-priority")) install_priority = *value;
  // Text options replace the configuration's values and the defaults only when they are given.
  if (auto value = options_.Text("app-id")) app_id = *value;
  if (auto value = options_.Text("download-directory")) download_directory = *value;
  if (auto value = options_.Text("pseudo-protocol")) pseudo_protocol = *value;
  if (auto value = options_.Text("sdk-product")) sdk_product = *value;

  LOG("[PullupType]: {} [InstallMode]: {}", pullup_type, install_mode);
}
