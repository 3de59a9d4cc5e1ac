#pragma once

// The process-wide install configuration and result record. Its install-configuration members
// come from the JSON block at the end of the installer's own file (or the "from-source" option),
// then the command line overrides single values; start-up also computes the default install and
// data paths from the machine's drives. Every module reads it; the pipeline and the front-ends
// write the result members from their threads.
//
// Threads: built and Init()-ed on the start-up thread before any worker exists. Afterwards the
// install-configuration members are fixed, except auto_start_market, create_desktop_link,
// create_start_menu_link and install_priority, which the installer window changes from its own
// thread before the install starts. Result members are atomics; the result texts are guarded by
// `result_mutex`.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/options.h"

class ProductPaths;

// The values of the install-configuration JSON, with their defaults.
struct InstallConfig {
  uint64_t channel_id = 2000;
  uint64_t build_id = 0;
  std::string source_trace;
  std::string version = "1.0.0.0";
  int32_t client_type = -1;
  std::string main_version = "1.0.0.0";  // "pelorin_main_version"
  int32_t app_type = 0;
  std::string app_id;
  std::string display_name;
  int32_t auto_start_market = 1;
  int32_t create_desktop_link = 1;
  int32_t create_start_menu_link = 1;
  int32_t create_service = 1;
  int32_t show_tray_icon = 1;
  std::string client_pseudo_protocol;
  std::vector<std::string> carousel_image_url;
  int32_t install_mode = 0;  // 0 normal, 1 the window starts by itself, 2 silent
  // /S was on the command line: it sets install mode 1 and outranks --mode.
  bool silent_switch = false;
  int32_t pullup_type = 1;
  int32_t app_pullup_type = 0;
  int32_t install_priority = 0;

  // Reads the members present in `json_text` (a JSON object; other JSON values supply nothing)
  // over the defaults. Throws std::exception with a readable message when the text is not JSON or
  // a present member has the wrong type (integers must be integral and fit their member).
  static InstallConfig FromJson(const std::string& json_text);
};

// How a run ended: a silent install's exit code and the "error_code" of its reports. The detail
// codes that go with each are listed with the exit codes in README.md.
enum class ResultCode : int32_t {
  kInstalled = 0,
  kCatalogRequestFailed = 1,  // on both transports
  kDownloadFailed = 2,        // on both transports
  kSetupFailed = 3,           // also an archive that could not be extracted
  kRegistryFailed = 4,
  kBadCatalog = 6,  // a bad or repeated entry, or nothing selected for this machine
  kArchiveMd5Mismatch = 7,
  kArchiveToolNotReleased = 8,
  kFilesMissing = 9,
  kAnotherInstallerRunning = 101,
};

struct CarouselImage {
  bool downloaded = false;
  std::string url;
  std::string local_path;
};

// One option of the installer's command line ("--name value" or "--name=value"). The table of
// them is the one list of options: the parser is declared from it and --help prints it.
struct InstallerOption {
  const char* name;  // without the leading "--"
  OptionParser::Type type;
  const char* help;  // one line for --help
};

class GlobalConfig : public InstallConfig {
 public:
  // Every option the installer takes, in the order --help lists them.
  static std::span<const InstallerOption> Options();
  // What `PelorinInstaller.exe --help` prints: usage, one line per option of Options() with its
  // value's kind, the "/S" switch and what the exit code means.
  static std::string HelpText();
  // Whether the argument vector (program first) asks for the help text: "--help" or "/?".
  static bool WantsHelp(const std::vector<std::string>& arguments);

  // The process-wide record. Built empty (defaults, no arguments) on first use; main() hands it
  // the argument vector with SetArguments before start-up runs.
  static GlobalConfig& Instance();

  GlobalConfig();
  explicit GlobalConfig(std::vector<std::string> arguments);
  GlobalConfig(const GlobalConfig&) = delete;
  GlobalConfig& operator=(const GlobalConfig&) = delete;

  // Parses the whole argument vector (program first) into the option table. Nothing is applied
  // before Init.
  void SetArguments(std::vector<std::string> arguments);

  // Start-up's completion, after the logger and `paths` exist: InitInstallConfig, the default
  // paths, ParseCmd, the version line, and the first-install registry writes.
  void Init(const ProductPaths& paths);

  // Steps of Init, public so that tests drive them one by one.
  void ReadInstallConfig();  // the embedded block of the running executable
  void InitInstallConfig();
  void InitDefaultPaths();
  void ParseCmd();

  const OptionParser& options() const { return options_; }

  // --- command line ---
  bool full_install = false;
  bool disable_self_update = false;
  bool show_install_tips = false;
  std::string pseudo_protocol;
  std::string sdk_product;
  int32_t install_ui = 0;
  int32_t engine_type = 0;
  int32_t install_action = 0;  // 0 download and install, 1 download only, 2 install only

  // --- computed paths (Windows form) ---
  char recommended_drive = 0;  // the solid-state letter when that rule decided, else 0
  std::vector<char> ssd_drives;
  std::string download_directory;
  std::string install_dir;
  std::string data_path;

  // --- configuration text ---
  std::string install_config_text;    // the JSON used, the client pseudo-protocol cut out
  std::string install_config_report;  // copy of install_config_text for reports
  std::vector<CarouselImage> carousel_images;

  // --- front-ends ---
  bool agreement_accepted = false;
  bool desktop_link_user_set = false;
  std::string exp_id;

  // --- results, written by the pipeline and the front-ends from their threads ---
  // Sets the result code and the first details.size() detail codes (at most four) together; the
  // detail codes after them keep their values. Every writer of a result goes through here.
  void RecordResult(ResultCode code, std::initializer_list<int32_t> details = {});
  ResultCode result() const { return static_cast<ResultCode>(result_code.load()); }
  // The record as a fresh process has it: no quit request, result and detail codes 0, UI state 0,
  // no install times, empty texts. For tests that run several installs in one process.
  void ResetResults();

  std::atomic<bool> quit_requested{false};
  std::atomic<int32_t> result_code{0};
  std::atomic<int32_t> detail_code_0{0};
  std::atomic<int32_t> detail_code_1{0};
  std::atomic<int32_t> detail_code_2{0};
  std::atomic<int32_t> detail_code_3{0};
  std::atomic<int32_t> ui_state{0};
  std::atomic<int64_t> install_start_ticks{0};  // 100-ns units since 1970-01-01 UTC
  std::atomic<int64_t> install_duration{0};     // 100-ns units
  std::mutex result_mutex;                      // guards the four texts below
  std::string error_message;
  std::string error_message_1;
  std::string error_message_2;
  std::string current_component;

 private:
  std::vector<std::string> arguments_;
  OptionParser options_;
};
