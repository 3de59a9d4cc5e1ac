/*
 * Sets up each feedback test against one back-end that the whole suite shares: SetUpTestSuite
 * creates it and TearDownTestSuite deletes it. SetUp builds a fresh test machine with pinned
 * facts, copies in the archive library, points the API host variables at the back-end and at a
 * closed port, clears the scenario and starts the logger. TearDown undoes the logger, limits,
 * variables and machine. Helpers write host files, read the log and report only the uploads
 * received since SetUp.
 */
#include "feedback_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/global_config.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "net/request_limits.h"
#include "platform/current_machine.h"
#include "support/test_util.h"

namespace feedback_test {

namespace fs = std::filesystem;

namespace {

void UseHost(const char* variable, int port) {
  setenv(variable, ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
}

}  // namespace

void FeedbackFixture::SetUpTestSuite() { backend_ = new pelorin_test::Backend(); }

void FeedbackFixture::TearDownTestSuite() {
  delete backend_;
  backend_ = nullptr;
}

void FeedbackFixture::SetUp() {
  nlohmann::json facts{{"cpu", {{"brand", kCpuBrand}}},
                       {"nt_version", kNtVersion},
                       {"display_adapters", {"Virtual GPU B", "Virtual GPU A", "Virtual GPU B"}}};
  // update replaces whole top-level keys, so extra facts with a "cpu" entry replace the pinned cpu
  // object rather than merging into it.
  facts.update(ExtraFacts());
  machine_ = std::make_unique<pelorin_test::TestMachine>(facts);
  ProductPaths::Instance().Init("Pelorin");
  GlobalConfig& config = GlobalConfig::Instance();
  // GlobalConfig is a process-wide singleton, so results recorded by an earlier test would
  // otherwise leak into this one.
  config.ResetResults();

  // The archive tool where the installer unpacks it.
  const std::string tool = machine_->HostPath(
      ProductPaths::Instance().TempDir(TempKind::kInstallResources) + "\\7za.dll");
  // Without overwrite_existing, copy_file throws when the file is already there.
  fs::copy_file(PELORIN_7Z_LIBRARY, tool, fs::copy_options::overwrite_existing);

  setenv("PELORIN_CA_FILE", backend_->ca_file().c_str(), 1);
  UseHost("PELORIN_API_HOST", backend_->https_port());
  // Requests sent to the test host fail here instead of reaching the back-end; UseDebugMode swaps
  // the two.
  UseHost("PELORIN_API_TEST_HOST", pelorin_test::ClosedPort());
  // Clears any scenario an earlier test left on the shared back-end.
  backend_->SetScenario(nlohmann::json::object());
  // The back-end's journal grows across the suite; its size now marks where this test's uploads
  // begin.
  uploads_before_ = backend_->Requests("/upload/callback_log").size();
  net::RequestLimits limits;
  limits.stall_ms = 2000;
  net::SetRequestLimits(limits);
  Logger::Instance().Start("pelorin_install");
}

void FeedbackFixture::TearDown() {
  Logger::Instance().Stop();
  // Default-constructed limits undo the 2000 ms stall limit set in SetUp.
  net::SetRequestLimits(net::RequestLimits());
  unsetenv("PELORIN_CA_FILE");
  unsetenv("PELORIN_API_HOST");
  unsetenv("PELORIN_API_TEST_HOST");
  machine_.reset();
}

void FeedbackFixture::Put(const std::string& windows_path, const std::string& data) {
  const fs::path host = machine_->HostPath(windows_path);
  fs::create_directories(host.parent_path());
  std::ofstream(host, std::ios::binary) << data;
}

std::string FeedbackFixture::LogText() {
  const std::string path = Logger::Instance().path();
  // The path is read before Stop; nothing more is logged until Start is called again.
  Logger::Instance().Stop();
  std::string text;
  platform::Current().ReadFile(path, &text);
  return text;
}

std::vector<nlohmann::json> FeedbackFixture::NewUploads() {
  std::vector<nlohmann::json> all = backend_->Requests("/upload/callback_log");
  // Needs uploads_before_ <= all.size(): with 3 entries before and 4 now, only the last one is
  // returned.
  return std::vector<nlohmann::json>(all.begin() + static_cast<ptrdiff_t>(uploads_before_),
                                     all.end());
}

void FeedbackFixture::UseDebugMode() {
  platform::Machine& machine = platform::Current();
  const std::string key = ProductPaths::Instance().ProductKey();
  machine.RegCreateKey(platform::Hive::kCurrentUser, key);
  // The QWORD value 1 is written as eight little-endian bytes.
  machine.RegSetValue(platform::Hive::kCurrentUser, key, "api_debug_mode",
                      {platform::RegType::kQword, {1, 0, 0, 0, 0, 0, 0, 0}});
  // After the swap only the test host reaches the back-end, so a successful request proves the
  // debug path was taken.
  UseHost("PELORIN_API_HOST", pelorin_test::ClosedPort());
  UseHost("PELORIN_API_TEST_HOST", backend_->https_port());
}

std::string FeedbackFixture::SavedUpload(const std::string& remote_path) const {
  return backend_->state_dir() + "/uploads/" + remote_path;
}

}  // namespace feedback_test
