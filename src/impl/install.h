#pragma once

// One installation from start to end, on the thread that calls Start: the component catalog, the
// download stage (download and verify every archive, reusing one already on disk when its MD5
// matches) and the install stage (pre-install registry, archive tool, extraction and setups,
// post-install registry, uninstall entry, URL protocol). Progress goes to the front-end through
// IInstallNotify and to a host SDK over IPC; the outcome stays in GlobalConfig's result members.
// Install owns the flow; InstallImpl (install_impl.h) supplies the steps.
//
// When the run installs what it downloads, each verified archive is extracted while the next
// ones download (extraction_ahead.h); the install stage takes those extractions where it would
// have extracted, so notifications, broadcasts and log lines keep their order.
//
//   auto front_end = std::make_shared<InstallSilent>();
//   front_end->Attach(std::make_unique<Install>(front_end));
//   int result = install.Start();   // 0 or GlobalConfig::result_code
//
// Threads: Start runs on the caller's thread; Stop, Pause and Resume may come from any thread
// while it runs; OnDownloadProgress runs on downloader threads. The object runs Start once.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/global_config.h"
#include "download/result.h"
#include "impl/extraction_ahead.h"
#include "impl/install_impl.h"
#include "store/oem_table.h"

namespace download {
class Downloader;
}

class Install : public InstallImpl {
 public:
  // Initialises libcurl (paired with the clean-up in the destructor) and opens the configuration
  // table; no network activity.
  explicit Install(std::shared_ptr<IInstallNotify> notify);
  // Stops a running download and waits for the downloader's workers.
  ~Install() override;

  // The whole pipeline; 0 on success, otherwise GlobalConfig's result_code.
  virtual int Start();
  // Stops the running download (it then ends the pipeline with a failure). No effect before
  // "start" was announced or when no download runs.
  virtual void Stop();
  // Hold and continue the running download.
  virtual void Pause();
  virtual void Resume();

  // Records a failure and ends the pipeline: the SDK broadcast, the log line, deletion of the
  // product key with its sub-keys, the result `code` unless it is empty (a step that failed has
  // recorded its own), the "error" notification. Returns result_code.
  virtual int InstallError(std::optional<ResultCode> code, const std::string& message);
  // Progress of the current archive: at most one report per 0.5 s in the whole process.
  virtual void OnDownloadProgress(double percent, int64_t size, ComponentType type);
  // The count-th component (from 1) starts installing.
  virtual void OnInstallProgress(uint64_t count, ComponentType type);

  int32_t stage() const { return stage_; }
  // True once the install stage has run to its end in this object: the product is on the disk
  // and registered. A download-only run, a failure or a cancel leave it false.
  bool installed() const { return installed_; }
  uint64_t total_size() const { return total_size_; }

  // A download that receives nothing for this long (pauses not counted) is stopped and handed to
  // the second transport. Set before Start.
  void set_stall_limit(std::chrono::milliseconds limit) { stall_limit_ = limit; }

 private:
  int DownloadStage();
  int InstallStage();
  // The catalog step: fills the component list once (download stage: the catalog for this run;
  // install stage: only the cached catalog of an SDK-driven install).
  bool RequestCompInfo(bool install_stage);
  bool Download();
  // Extracts (or takes the extraction made ahead) and sets up every selected component in
  // catalog order; false at the first failure (the result members say which).
  bool InstallComps();
  bool DoDownload(const std::string& archive, const data::Component& component);
  // Waits for the running download; stops it when it stalls. True when it stalled.
  bool WaitForRun(const std::shared_future<download::Result>& run);
  void Announce(const char* status);
  void Broadcast(const std::string& status, float percent = 0, const std::string& done = "",
                 const std::string& total = "");

  std::atomic<int32_t> stage_{0};
  uint64_t total_size_ = 0;  // fixed before the first download starts
  std::atomic<uint64_t> downloaded_size_{0};
  bool delete_cached_catalog_ = false;
  std::atomic<bool> installed_{false};
  oem::OemTable config_table_;
  std::chrono::milliseconds stall_limit_{std::chrono::minutes(5)};

  std::mutex downloader_mutex_;  // guards downloader_ (created on the first download)
  std::unique_ptr<download::Downloader> downloader_;
  std::atomic<bool> run_active_{false};
  std::atomic<bool> paused_{false};
  std::atomic<int64_t> last_data_ticks_{0};  // when the running download last received bytes
  std::atomic<int64_t> last_received_{-1};

  // Archives verified by the download stage are extracted here while the next ones download; only
  // in a run that goes on to install them (install_action 0).
  std::unique_ptr<ExtractionAhead> extraction_ahead_;
};
