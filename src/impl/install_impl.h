#pragma once

// The install stage's steps on the machine: releasing the archive tool, extracting a component
// archive, running a component's Setup.exe, and waiting for files to appear. `Install`
// (install.h) derives from it and owns the flow that calls these steps; nothing here calls back
// into the flow.
//
// Threads: everything here runs on the pipeline's thread, except ExtractArchive and
// WriteArchiveTool, which touch no shared state and may run on any thread; `started_` is also
// read by Stop() on other threads.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "archive/seven_zip.h"
#include "impl/install_notify.h"
#include "tool/client_update_fetcher.h"

// The environment variable that sets how long a component setup may run, in whole seconds.
inline constexpr char kSetupTimeoutVariable[] = "PELORIN_SETUP_TIMEOUT";

// detail_code_1 of result 3 when the archive could not be extracted; a failed setup leaves it 0.
inline constexpr int32_t kDetailExtractionFailed = 1;

// How extracting one archive went: the error of every failed attempt, in order.
struct ExtractionOutcome {
  bool ok = false;
  std::vector<archive::Error> failures;
};

class InstallImpl {
 public:
  // Keeps only a weak reference to `notify`; sets the archive tool path (TempDir(2)\7za.dll) and
  // the setup time-out (kSetupTimeoutVariable, else 30 minutes).
  explicit InstallImpl(std::shared_ptr<IInstallNotify> notify);
  virtual ~InstallImpl() = default;
  InstallImpl(const InstallImpl&) = delete;
  InstallImpl& operator=(const InstallImpl&) = delete;

  // Writes the executable's resource "CUSTOM"/103 to the archive tool path and waits for it.
  // A write failure sets result_code 8, detail_code_0 the Windows error and error_message
  // "7za.dll"; a file that does not appear fails as WaitForFileLanded does.
  bool ReleaseArchiveTool();
  // Up to three attempts, each on a freshly removed `directory`. After the third failure removes
  // what the attempt wrote (the directory) and sets result_code 3, detail_code_0 the engine's
  // error code, detail_code_1 kDetailExtractionFailed and error_message the engine's text.
  bool UnzipComponent(const data::Component& component, const std::string& directory);
  // The attempts of UnzipComponent without recording anything (no log line, no result member), so
  // that they can run ahead of the install stage: each attempt removes `directory`, loads the
  // engine at `engine_path` and extracts; after the last failed one the directory is removed.
  // `progress` may cancel an attempt (it then counts as failed).
  static ExtractionOutcome ExtractArchive(const std::string& engine_path,
                                          const std::string& archive_path,
                                          const std::string& directory,
                                          const archive::ProgressFn& progress);
  // Records an extraction as UnzipComponent does: a log line per failed attempt and, when every
  // attempt failed, the result members. Answers outcome.ok.
  bool RecordExtraction(const ExtractionOutcome& outcome);
  // Writes the executable's archive tool resource to `path`; the Windows error, 0 on success.
  static uint32_t WriteArchiveTool(const std::string& path);
  // Runs "<directory>\Setup.exe" with the setup option line and waits for it, at most
  // setup_timeout() and only while quit_requested is not set; a setup still running then is
  // ended. A non-zero exit code, a failed start, the time-out (kErrorTimeout) or a cancel
  // (kErrorCancelled, also when the cancel came before the start) set result_code 3 with
  // detail_code_0 the exit or error code.
  bool ExecuteSetup(const std::string& directory);
  // True once every path exists, testing for about five seconds; otherwise result_code 9 and
  // error_message the file name of the first missing path.
  bool WaitForFileLanded(const std::vector<std::string>& paths);

  const std::string& archive_tool_path() const { return archive_tool_path_; }
  const std::vector<data::Component>& components() const { return components_; }
  bool success() const { return success_; }

  // How long a component setup may run. Set before Start.
  std::chrono::milliseconds setup_timeout() const { return setup_timeout_; }
  void set_setup_timeout(std::chrono::milliseconds timeout) { setup_timeout_ = timeout; }

  // The option line every component setup gets (create_service 0 adds "no-create-service").
  static std::string SetupCommandLine();

 protected:
  // Hands `notification` to the front-end while it exists.
  void Notify(const InstallNotification& notification);
  // GlobalConfig's current_component, under its lock.
  static void SetCurrentComponent(std::string name);
  static bool Exists(const std::string& path);

  bool success_ = true;               // cleared by InstallError
  std::atomic<bool> started_{false};  // set when "start" was announced
  std::vector<data::Component> components_;

 private:
  std::weak_ptr<IInstallNotify> notify_;
  std::string archive_tool_path_;
  std::chrono::milliseconds setup_timeout_{std::chrono::minutes(30)};
};
