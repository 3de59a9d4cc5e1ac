/*
 * Runs one installation pipeline. Start announces the run, then runs the download stage, the
 * install stage or both, as install_action chooses. Every failure goes through InstallError, which
 * cleans up and returns GlobalConfig's result_code. The download stage reads the catalog once. For
 * each component it either reuses an archive whose MD5 matches or fetches it through the
 * downloader, watched for stalls and backed by a second transport; it then checks the MD5 and
 * queues the archive for extraction ahead. The install stage places extraction and setups between
 * the pending mark and the registry writes. Stop, Pause and Resume reach the downloader under
 * downloader_mutex_.
 */
#include "impl/install.h"

#include "net/curl.h"
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "common/file_tree.h"
#include "common/global_config.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "download/digest.h"
#include "download/downloader.h"
#include "env/probe_thread.h"
#include "impl/component_paths.h"
#include "impl/progress_throttle.h"
#include "impl/registration.h"
#include "ipc/install_progress.h"
#include "net/file_fetch.h"
#include "platform/current_machine.h"
#include "store/oem_table.h"
#include "sys/utils.h"
#include "toast/system_toast.h"

namespace {

constexpr int64_t kProgressInterval = 5'000'000;  // 0.5 s in 100-ns units
// The copy of the archive tool the extraction ahead loads (beside the install stage's 7za.dll).
constexpr char kAheadArchiveToolName[] = "7za-ahead.dll";

// The last download report of the process (the throttle outlives any one pipeline object).
ProgressThrottle& DownloadThrottle() {
  // A function-local static is built once, on the first call, so every Install object in the
  // process shares one report clock.
  static ProgressThrottle throttle(kProgressInterval);
  return throttle;
}

// Lower-case hexadecimal MD5 of the file, or "null" when it cannot be read (never a valid digest).
std::string FileMd5(const std::string& path) {
  platform::WinError error = 0;
  std::unique_ptr<platform::File> file =
      platform::Current().OpenFile(path, platform::OpenMode::kRead, &error);
  std::string hex;
  // "null" fails SameDigest against a catalog digest, so an unreadable existing archive is deleted
  // and downloaded again, and an unreadable fresh one fails verification.
  if (!file || !download::DigestFile(*file, download::kHashTypeMd5, nullptr, &hex)) return "null";
  return hex;
}

// The machine's processor facts, as the system information gives them (a machine can pin them);
// 0 when the query fails.
uint32_t HardwareThreads() {
  platform::CpuFacts cpu;
  return platform::Current().QueryCpu(&cpu) == platform::kErrorSuccess ? cpu.threads : 0;
}

// Compares digests ignoring case, so "AB12" equals "ab12". The size check comes first because the
// three-iterator std::equal would otherwise read past the end of a shorter b.
bool SameDigest(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Install::Install(std::shared_ptr<IInstallNotify> notify) : InstallImpl(std::move(notify)) {
  // libcurl counts its global initialisations, so each pipeline pairs one with its clean-up.
  curl_global_init(CURL_GLOBAL_ALL);
}

Install::~Install() {
  // Stop must run before the reset: it stops an in-flight run while downloader_ still exists.
  Stop();
  {
    std::lock_guard lock(downloader_mutex_);
    // Resetting under the lock keeps a Pause or Resume from another thread from using a destroyed
    // downloader.
    downloader_.reset();
  }
  curl_global_cleanup();
}

int Install::Start() {
  const GlobalConfig& config = GlobalConfig::Instance();
  stage_ = 0;
  Announce("start");
  if (config.show_install_tips) {
    system_toast::ShowToast(fmt::format("{}开始下载", "Quorva"),
                            fmt::format("{}将为您在电脑上启动手机软件，请稍候", "Quorva"));
  }
  // 0 runs both stages, 1 only downloads and 2 only installs. Any other value runs neither stage
  // and still announces "complete".
  if (config.install_action == 0 || config.install_action == 1) {
    // A failed stage returns InstallError's result_code, and the later stage never runs.
    if (int result = DownloadStage(); result != 0) return result;
  }
  if (config.install_action == 0 || config.install_action == 2) {
    if (int result = InstallStage(); result != 0) return result;
  }
  stage_ = 3;
  Announce("complete");
  return 0;
}

void Install::Stop() {
  // started_ is set only by Announce("start"); when quit was already requested at that point, it
  // stays false and Stop does nothing.
  if (!started_) return;
  std::lock_guard lock(downloader_mutex_);
  // run_active_ limits the stop to a run in flight. The downloader itself is kept for the
  // remaining components.
  if (downloader_ && run_active_) downloader_->stop();
}

void Install::Pause() {
  std::lock_guard lock(downloader_mutex_);
  // The paused_ check makes a second Pause a no-op, so the downloader receives one pause per
  // resume.
  if (!downloader_ || !run_active_ || paused_) return;
  downloader_->pause();
  paused_ = true;
}

void Install::Resume() {
  std::lock_guard lock(downloader_mutex_);
  if (!downloader_ || !run_active_ || !paused_) return;
  downloader_->resume();
  paused_ = false;
  last_data_ticks_ = SystemTicks();  // a pause is not a stall
}

int Install::InstallError(std::optional<ResultCode> code, const std::string& message) {
  GlobalConfig& config = GlobalConfig::Instance();
  // The SDK reads "error" for a failure in the download stage (stage 1) and "InstallError" for any
  // other stage.
  Broadcast(stage_ == 1 ? "error" : "InstallError");
  stage_ = 3;
  LOG("{}", message);
  success_ = false;
  // Archives extracted ahead that the install stage never took are not left behind.
  if (extraction_ahead_) extraction_ahead_->Discard();
  // Start-up's probe thread writes its records under the product key; deleted before it ends,
  // the key would come back.
  if (!env::WaitForProbeThread(std::chrono::seconds(10))) LOG("probe thread still running");
  utils::DeleteKeyTree(ProductPaths::Instance().ProductKey());
  if (code) config.RecordResult(*code);
  Announce("error");
  // Returns whatever was recorded last, either here or by the failing step.
  return config.result_code;
}

void Install::OnDownloadProgress(double percent, int64_t size, ComponentType type) {
  if (GlobalConfig::Instance().quit_requested) return;
  if (!DownloadThrottle().Allow(SystemTicks())) return;
  // Example: percent 50 of a 200-byte archive after 300 bytes already done gives done = 400; with
  // total_size_ 1000, overall is 40%.
  double done = percent / 100.0 * static_cast<double>(size) + static_cast<double>(downloaded_size_);
  // With an empty total the report reads 100% instead of dividing by zero.
  double overall = total_size_ == 0 ? 100.0 : done / static_cast<double>(total_size_) * 100.0;
  Notify({"download", type, overall, std::nullopt});
  Broadcast("active", static_cast<float>(overall), std::to_string(static_cast<uint64_t>(done)),
            std::to_string(total_size_));
}

void Install::OnInstallProgress(uint64_t count, ComponentType type) {
  if (GlobalConfig::Instance().quit_requested) return;
  const uint64_t total = components_.size();
  // Reported as a component begins, so with 4 components the first shows 25% and the last 100%.
  double percent = total == 0 ? 100.0 : static_cast<double>(count) / total * 100.0;
  Notify({"install", type, percent, total});
}

void Install::Announce(const char* status) {
  GlobalConfig& config = GlobalConfig::Instance();
  if (config.quit_requested) return;
  if (std::string_view(status) == "start") {
    started_ = true;
    config.install_start_ticks = SystemTicks();
  } else {
    // Each later status overwrites install_duration with the time since "start".
    config.install_duration = SystemTicks() - config.install_start_ticks;
  }
  Notify({status, std::nullopt, std::nullopt, std::nullopt});
}

void Install::Broadcast(const std::string& status, float percent, const std::string& done,
                        const std::string& total) {
  const GlobalConfig& config = GlobalConfig::Instance();
  ipc::ReportInstallProgress(status, config.install_action == 1, config.sdk_product, percent, done,
                             total);
}

bool Install::RequestCompInfo(bool install_stage) {
  // The download stage has already filled the list when both stages run, so the install stage
  // reuses it and never reads the cached catalog.
  if (!components_.empty()) return true;
  GlobalConfig& config = GlobalConfig::Instance();
  ClientUpdateInfo info;
  if (!install_stage) {
    info = GetClientUpdateInfo();
  } else {
    // Installing without downloading relies on the catalog an earlier download-only run cached.
    if (config.sdk_product.empty()) return false;
    std::optional<ClientUpdateInfo> cached =
        LoadCachedClientUpdateInfo(static_cast<int64_t>(config.channel_id));
    if (!cached) return false;
    info = std::move(*cached);
    // Deleted only after a successful install stage, so a failed install can retry from the same
    // cache.
    delete_cached_catalog_ = true;
  }
  if (!info.ok) return false;
  config.main_version = info.version;
  components_ = SelectComponents(info.components, config.full_install, config.engine_type,
                                 config.client_type);
  if (components_.empty()) {
    // A catalog with nothing for this machine would "install" an empty product and register it.
    LOG("no component of the catalog is selected, engine type {}, client type {}",
        config.engine_type, config.client_type);
    config.RecordResult(ResultCode::kBadCatalog);
    return false;
  }
  // The denominator of every download percentage; it must be set before the first progress report.
  total_size_ = static_cast<uint64_t>(TotalSize(components_));
  return true;
}

int Install::DownloadStage() {
  stage_ = 1;
  Broadcast("INIT");
  if (!RequestCompInfo(false)) return InstallError(std::nullopt, "request compinfo fail");
  LOG("request compinfo success");
  if (!Download()) return InstallError(std::nullopt, "download fail");
  LOG("download success");
  Broadcast("complete");
  return 0;
}

bool Install::Download() {
  GlobalConfig& config = GlobalConfig::Instance();
  {
    std::lock_guard lock(downloader_mutex_);
    if (!downloader_) {
      downloader_ = std::make_unique<download::Downloader>();
      const uint32_t threads = HardwareThreads();
      // Thread count from the CPU facts: 0 (failed query) gives 1, 8 gives 8, and above 100 the
      // downloader keeps its own default.
      if (threads < 1) {
        downloader_->set_thread_num(1);
      } else if (threads <= 100) {
        downloader_->set_thread_num(static_cast<int32_t>(threads));
      }
    }
  }
  platform::Current().CreateDirectories(config.download_directory);
  // Extraction ahead uses its own copy of the archive tool. Its worker count is clamped to 1–100,
  // so 0 becomes 1 and 128 becomes 100.
  if (config.install_action == 0 && !extraction_ahead_) {
    extraction_ahead_ = std::make_unique<ExtractionAhead>(
        JoinPath(ProductPaths::Instance().TempDir(TempKind::kInstallResources),
                 kAheadArchiveToolName),
        static_cast<int>(std::clamp<uint32_t>(HardwareThreads(), 1, 100)));
  }
  auto extract_ahead = [this](const data::Component& component, const std::string& archive) {
    if (extraction_ahead_) {
      extraction_ahead_->Add(component.name, archive, PathsOf(component).directory);
    }
  };

  for (const data::Component& component : components_) {
    LOG("start download {}", component.name);
    SetCurrentComponent(component.name);
    const std::string archive = PathsOf(component).archive;

    // An archive already on disk is reused only when its digest matches. Otherwise it is deleted,
    // so the download starts from an empty file.
    if (Exists(archive)) {
      std::string md5 = FileMd5(archive);
      if (SameDigest(md5, component.md5)) {
        LOG("already download md5 {}", md5);
        // Reported before downloaded_size_ grows, so done counts this archive once. The throttle
        // may still drop this report.
        OnDownloadProgress(100, component.size, component.type);
        downloaded_size_ += static_cast<uint64_t>(component.size);
        extract_ahead(component, archive);
        continue;
      }
      platform::Current().RemoveFile(archive);
    }

    if (!DoDownload(archive, component)) return false;

    std::string md5 = FileMd5(archive);
    if (!SameDigest(md5, component.md5)) {
      LOG("compare md5 fail, local md5 {}, expect md5 {}", md5, component.md5);
      // Detail 1 says the archive exists with the wrong digest; 0 says the file is gone.
      config.RecordResult(ResultCode::kArchiveMd5Mismatch, {Exists(archive) ? 1 : 0});
      // The lock is held until the return, so both message fields change together for readers of
      // the result.
      std::lock_guard lock(config.result_mutex);
      config.error_message = component.url;
      config.error_message_1 = md5;
      return false;
    }
    // Counted only after verification, so the next archive's progress starts from verified bytes.
    downloaded_size_ += static_cast<uint64_t>(component.size);
    extract_ahead(component, archive);
    LOG("download success {}", component.name);
  }
  // Sent directly through Broadcast, so the final 100% is not lost to the throttle.
  Broadcast("active", 100, std::to_string(total_size_), std::to_string(total_size_));
  SetCurrentComponent("");
  return true;
}

bool Install::DoDownload(const std::string& archive, const data::Component& component) {
  GlobalConfig& config = GlobalConfig::Instance();
  const int64_t size = component.size;
  const ComponentType type = component.type;

  auto progress = [this, size, type](int64_t total, int64_t received) {
    // exchange records the new count and detects a change. Because last_received_ starts at -1,
    // the first callback always restarts the stall clock.
    if (received != last_received_.exchange(received)) last_data_ticks_ = SystemTicks();
    // Nothing is reported while paused, or while the server has not given a total.
    if (paused_ || total <= 0) return;
    OnDownloadProgress(static_cast<double>(received) * 100.0 / static_cast<double>(total), size,
                       type);
  };

  // Starts as CANCELED, so a run skipped because quit was requested reads as cancelled.
  download::Result result = download::Result::CANCELED;
  bool stalled = false;
  net::FileFetchSteps steps;
  steps.first = [&] {
    std::shared_future<download::Result> run;
    {
      std::lock_guard lock(downloader_mutex_);
      // A cancel that came between two downloads must not start the next one.
      if (!config.quit_requested) {
        paused_ = false;
        last_received_ = -1;
        last_data_ticks_ = SystemTicks();
        run_active_ = true;
        // A speed callback keeps the speed worker running.
        run = downloader_->start(component.url, archive, nullptr, progress, [](int64_t) {});
      }
    }
    if (run.valid()) {
      // The wait happens outside the lock, so Stop, Pause and Resume can take it while the run is
      // going.
      stalled = WaitForRun(run);
      result = run.get();
    }
    run_active_ = false;
    paused_ = false;
    net::HttpResult first;
    if (result != download::Result::SUCCESSED) {
      first.error_code = static_cast<int32_t>(result);
    } else if (stalled) {
      // Stopped as stalled just as it completed: what it wrote is not trusted.
      first.error_code = static_cast<int32_t>(download::Result::CANCELED);
    }
    return first;
  };
  // A cancelled run goes straight to the file wait below; a stalled one was stopped by us and is
  // handed on.
  steps.cancelled = [&] { return !stalled && result == download::Result::CANCELED; };
  // Records the first transport's failure before the second transport is tried.
  steps.on_first_failed = [&](const net::HttpResult&) {
    config.RecordResult(ResultCode::kDownloadFailed, {static_cast<int32_t>(result)});
    LOG("curl download error, code: {}", static_cast<int32_t>(result));
  };
  steps.progress = [this, size, type](double percent) { OnDownloadProgress(percent, size, type); };
  // What a failed transfer wrote is an error page or the part that fitted on the disk: never an
  // archive, and on a full disk the space is what the user needs back.
  steps.discard_failed = true;
  const net::FileFetchResult fetched = net::FetchFile(component.url, archive, steps);
  // A second result exists only when the second transport ran.
  if (fetched.second) {
    const net::HttpResult& second = *fetched.second;
    if (!second.Ok()) {
      config.RecordResult(ResultCode::kDownloadFailed,
                          {static_cast<int32_t>(result), second.error_code, second.http_code});
      LOG("winhttp download error, httpcode {}, errorcode {}", second.http_code, second.error_code);
      return false;
    }
    // Recorded after the first transport's kDownloadFailed, so the latest record for this archive
    // is kInstalled.
    config.RecordResult(ResultCode::kInstalled, {0});
  }
  // Waits up to five one-second rounds for the archive to be visible on disk before it is hashed.
  return WaitForFileLanded({archive});
}

bool Install::WaitForRun(const std::shared_future<download::Result>& run) {
  // Converts to 100-ns ticks: the 5-minute default (300,000 ms) becomes 3,000,000,000.
  const int64_t limit =
      std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
          stall_limit_)
          .count();
  while (run.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (paused_) {
      // While paused, the clock keeps restarting, so the stall limit counts only time spent
      // running.
      last_data_ticks_ = SystemTicks();
      continue;
    }
    if (SystemTicks() - last_data_ticks_ < limit) continue;
    LOG("no data for {} ms, stopping the download", stall_limit_.count());
    {
      std::lock_guard lock(downloader_mutex_);
      downloader_->stop();
    }
    // Waits for the stopped run to end, so the caller's run.get() returns without blocking on a
    // live transfer.
    run.wait();
    return true;
  }
  return false;
}

int Install::InstallStage() {
  GlobalConfig& config = GlobalConfig::Instance();
  stage_ = 2;
  Broadcast("BeginInstall");
  if (!RequestCompInfo(true)) {
    // Without a catalog nothing can be installed; a result of 0 here would read as success.
    return InstallError(config.result() != ResultCode::kInstalled
                            ? std::nullopt
                            : std::optional(ResultCode::kBadCatalog),
                        "request compinfo fail");
  }
  // The pending mark goes first and is cleared last: an install cut short anywhere in between
  // never counts as installed, so the next run installs again.
  if (!MarkInstallPending() || !SetPreRegistry()) {
    return InstallError(ResultCode::kRegistryFailed, "set pre registery fail");
  }
  LOG("set pre registery success");
  Broadcast("Installing");
  // Writes the embedded archive tool to the temp directory and waits until it is on disk;
  // extraction needs it even when extraction ahead ran.
  if (!ReleaseArchiveTool()) return InstallError(std::nullopt, "release 7za fail");
  if (!InstallComps()) return InstallError(std::nullopt, "install comps fail");
  LOG("install comps success");
  if (!SetPostRegistry()) {
    return InstallError(ResultCode::kRegistryFailed, "set post registery fail");
  }
  LOG("set post registery success");
  // The results of these two calls are not checked; neither can fail the install.
  RegisterProduct();
  WriteAutoStartSwitches();
  Broadcast("Installed");
  if (delete_cached_catalog_) {
    config_table_.DeleteClientUpdateInfo(static_cast<int64_t>(config.channel_id));
  }
  oem::RecordOemPartner("qrv");
  if (!ClearInstallPending()) LOG("install pending mark not cleared; the next run installs again");
  // Set only after every step above, so installed() stays false for any earlier return.
  installed_ = true;
  return 0;
}

bool Install::InstallComps() {
  const GlobalConfig& config = GlobalConfig::Instance();
  uint64_t count = 0;
  for (const data::Component& component : components_) {
    ++count;
    SetCurrentComponent(component.name);
    const ComponentPaths paths = PathsOf(component);
    OnInstallProgress(count, component.type);
    LOG("start install {}", component.name);

    std::optional<ExtractionOutcome> ahead;
    // Take gives the outcome of an extraction made ahead, or nothing, in which case the component
    // is extracted here.
    if (extraction_ahead_) ahead = extraction_ahead_->Take(component.name, paths.directory);
    if (ahead ? !RecordExtraction(*ahead) : !UnzipComponent(component, paths.directory)) {
      return false;
    }
    LOG("extract file success");

    if (component.type == ComponentType::Pelorin) {
      std::vector<std::string> required;
      // Waits until these three files are visible on disk before the setup runs.
      for (const char* name :
           {"PelorinLauncher.exe", "Uninstall.exe", "resources\\icon\\apk.ico"}) {
        required.push_back(JoinPath(paths.directory, name));
      }
      if (!WaitForFileLanded(required)) return false;
    }

    // Runs Setup.exe under the setup timeout; a timeout or a cancel ends it and fails the install.
    if (!ExecuteSetup(paths.directory)) return false;
    LOG("execute setup success");

    // The SDK window's installs do not keep archives for a later run.
    if (config.install_ui == 1) platform::Current().RemoveFile(paths.archive);
    LOG("install success {}", component.name);
  }
  SetCurrentComponent("");
  return true;
}
