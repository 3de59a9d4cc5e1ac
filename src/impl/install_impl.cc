#include "impl/install_impl.h"

#include <fmt/core.h>

#include <charconv>
#include <map>
#include <optional>
#include <thread>

#include "archive/seven_zip.h"
#include "common/file_tree.h"
#include "common/global_config.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "impl/component_paths.h"
#include "platform/current_machine.h"
#include "sys/utils.h"

namespace {

constexpr char kArchiveToolName[] = "7za.dll";
constexpr char kArchiveToolType[] = "CUSTOM";
constexpr uint32_t kArchiveToolId = 103;
constexpr int kExtractAttempts = 3;
constexpr int kFileWaitRounds = 5;
const archive::ProgressFn kNoProgress = [](uint64_t, uint64_t) { return true; };

std::string FileName(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void SetErrorMessage(std::string text) {
  GlobalConfig& config = GlobalConfig::Instance();
  std::lock_guard lock(config.result_mutex);
  config.error_message = std::move(text);
}

}  // namespace

InstallImpl::InstallImpl(std::shared_ptr<IInstallNotify> notify)
    : notify_(notify),
      archive_tool_path_(JoinPath(ProductPaths::Instance().TempDir(TempKind::kInstallResources),
                                  kArchiveToolName)) {
  if (std::optional<std::string> text =
          platform::Current().EnvironmentVariable(kSetupTimeoutVariable)) {
    // Whole seconds, 1 to a day; anything else keeps the default rather than a wait without end.
    uint64_t seconds = 0;
    const char* end = text->data() + text->size();
    auto [rest, error] = std::from_chars(text->data(), end, seconds);
    if (error == std::errc() && rest == end && seconds >= 1 && seconds <= 86400) {
      setup_timeout_ = std::chrono::seconds(seconds);
    } else {
      LOG("{} is not a number of seconds from 1 to 86400, keeping {} s", kSetupTimeoutVariable,
          setup_timeout_.count() / 1000);
    }
  }
}

void InstallImpl::SetCurrentComponent(std::string name) {
  GlobalConfig& config = GlobalConfig::Instance();
  std::lock_guard lock(config.result_mutex);
  config.current_component = std::move(name);
}

bool InstallImpl::Exists(const std::string& path) {
  return platform::Current().GetAttributes(path) != platform::kInvalidFileAttributes;
}

void InstallImpl::Notify(const InstallNotification& notification) {
  if (std::shared_ptr<IInstallNotify> sink = notify_.lock()) sink->OnNotify(notification);
}

uint32_t InstallImpl::WriteArchiveTool(const std::string& path) {
  return utils::WriteResourceToFile(kArchiveToolId, path, kArchiveToolType);
}

bool InstallImpl::ReleaseArchiveTool() {
  uint32_t error = WriteArchiveTool(archive_tool_path_);
  if (error != 0) {
    GlobalConfig& config = GlobalConfig::Instance();
    config.RecordResult(ResultCode::kArchiveToolNotReleased, {static_cast<int32_t>(error)});
    LOG("release archive tool failed: {}, {}", error, archive_tool_path_);
    SetErrorMessage(FileName(archive_tool_path_));
    return false;
  }
  return WaitForFileLanded({archive_tool_path_});
}

bool InstallImpl::UnzipComponent(const data::Component& component, const std::string& directory) {
  return RecordExtraction(
      ExtractArchive(archive_tool_path_, PathsOf(component).archive, directory, kNoProgress));
}

ExtractionOutcome InstallImpl::ExtractArchive(const std::string& engine_path,
                                              const std::string& archive_path,
                                              const std::string& directory,
                                              const archive::ProgressFn& progress) {
  platform::Machine& machine = platform::Current();
  ExtractionOutcome outcome;
  for (int attempt = 0; attempt < kExtractAttempts; ++attempt) {
    // Never extract over what an earlier attempt or an interrupted run left: a half-written
    // directory must not pass for a complete one.
    RemoveTree(machine, directory);
    archive::Error error;
    std::unique_ptr<archive::SevenZip> engine = archive::SevenZip::Load(engine_path, &error);
    if (engine && engine->Extract(archive_path, directory, progress, &error)) {
      outcome.ok = true;
      return outcome;
    }
    outcome.failures.push_back(std::move(error));
  }
  // The members the last attempt wrote are no use to anyone, and on a full disk they hold the
  // space the user needs back.
  RemoveTree(machine, directory);
  return outcome;
}

bool InstallImpl::RecordExtraction(const ExtractionOutcome& outcome) {
  for (const archive::Error& error : outcome.failures) {
    LOG("extract file fail, error code: {}, error message: {}", error.code, error.message);
  }
  if (outcome.ok) return true;
  // Without a code the failure would end the install with result 0, as if it had succeeded.
  // Detail 1 tells it from a failed setup: detail 0 holds an engine code here and an exit code or
  // a Windows error there, and the numbers overlap (2 is also a start that found no Setup.exe).
  const archive::Error last = outcome.failures.empty() ? archive::Error{} : outcome.failures.back();
  GlobalConfig& config = GlobalConfig::Instance();
  config.RecordResult(ResultCode::kSetupFailed,
                      {static_cast<int32_t>(last.code), kDetailExtractionFailed});
  SetErrorMessage(last.message);
  return false;
}

std::string InstallImpl::SetupCommandLine() {
  std::map<std::string, std::string> options = {
      {"install", "1"},
      {"no-create-desktop-link", "1"},  // the installer creates its own shortcuts
      {"no-create-start-menu-link", "1"},
  };
  if (GlobalConfig::Instance().create_service == 0) options["no-create-service"] = "";
  return utils::BuildCommandLine(options);
}

bool InstallImpl::ExecuteSetup(const std::string& directory) {
  GlobalConfig& config = GlobalConfig::Instance();
  const std::string setup = JoinPath(directory, "Setup.exe");
  auto cancelled = [&config] { return config.quit_requested.load(); };
  // A setup that never exits would hold the install (and the single-instance claim) forever, and
  // a cancel must not wait for it either.
  uint32_t code = cancelled()
                      ? platform::kErrorCancelled
                      : utils::ShellOpen(setup, SetupCommandLine(), /*wait=*/true, "",
                                         static_cast<uint32_t>(setup_timeout_.count()), cancelled);
  if (code == 0) return true;
  if (code == platform::kErrorTimeout) {
    LOG("setup did not exit within {} s and was ended", setup_timeout_.count() / 1000);
  } else if (code == platform::kErrorCancelled) {
    LOG("install cancelled, setup ended");
  }
  config.RecordResult(ResultCode::kSetupFailed, {static_cast<int32_t>(code)});
  LOG("execute setup fail, {}", setup);
  return false;
}

bool InstallImpl::WaitForFileLanded(const std::vector<std::string>& paths) {
  auto first_missing = [&]() -> const std::string* {
    for (const std::string& path : paths) {
      if (!Exists(path)) return &path;
    }
    return nullptr;
  };
  for (int round = 0; round < kFileWaitRounds; ++round) {
    if (first_missing() == nullptr) return true;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const std::string* missing = first_missing();
  if (missing == nullptr) return true;
  std::string name = FileName(*missing);
  GlobalConfig::Instance().RecordResult(ResultCode::kFilesMissing);
  SetErrorMessage(name);
  LOG("file not found, {}", name);
  return false;
}
