/*
 * Builds the test content once per test program and gives each pipeline test a fresh machine and
 * install configuration. ContentDir packs the archives lazily into a temporary directory;
 * StoreArchive adds one more archive there; TearDownTestSuite deletes the directory together with
 * its parent. One backend per suite serves that directory. SetUp points the code under test at the
 * backend and at the machine's peer journal through environment variables, notes how long the
 * backend's request journal already is, and resets the global configuration. The query helpers
 * then read that machine's journal, log, shortcuts and files.
 */
#include "pipeline_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/global_config.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "common/registry.h"
#include "platform/current_machine.h"
#include "support/archive_builder.h"
#include "support/test_util.h"

namespace pipeline_test {
namespace fs = std::filesystem;

namespace {

// Empty means not yet built; TearDownTestSuite clears it so that the next suite builds the
// archives again.
std::string content_dir;

}  // namespace

const std::string& ContentDir() {
  if (content_dir.empty()) {
    // mkdtemp replaces the six X's in place, so the pattern must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/pelorin-pipeline-XXXXXX";
    pelorin_test::ArchiveBuilder archives(mkdtemp(pattern));
    archives.StageMinimalPelorin();
    archives.CommonVariants();
    // The content subdirectory is kept; its parent is the mkdtemp directory, which
    // TearDownTestSuite removes as a whole.
    content_dir = archives.content().string();
  }
  return content_dir;
}

std::string StoreArchive() {
  const std::string name = "WithStore.7z";
  // The existence check means only the first call in a program packs the archive. A new builder
  // over the content directory's parent then adds this variant beside the others.
  if (!fs::exists(fs::path(ContentDir()) / name)) {
    pelorin_test::ArchiveBuilder(fs::path(ContentDir()).parent_path())
        .Variant("WithStore", [](const fs::path& dir) {
          fs::copy_file(fs::path(PELORIN_BIN_DIR) / "PelorinStore.exe", dir / "PelorinStore.exe");
          nlohmann::json setup = nlohmann::json::parse(std::ifstream(dir / "setup.json"));
          // Each entry that would write PelorinStore.exe from inline text is switched to copy the
          // real executable added above.
          for (nlohmann::json& file : setup["files"]) {
            if (file["to"] == "{version_dir}\\PelorinStore.exe") {
              file.erase("text");
              file["from"] = "PelorinStore.exe";
            }
          }
          pelorin_test::ArchiveBuilder::WriteFile(dir / "setup.json", setup.dump());
        },
        // Stored, not compressed: the window tests throttle this download to watch its progress.
        "-mx=0");
  }
  return name;
}

void RecordingSink::OnNotify(const InstallNotification& notification) {
  // The lock pairs with the one in Taken, so a test can read the list while notifications are
  // still being appended.
  std::lock_guard lock(mutex_);
  taken_.push_back(notification);
}

std::vector<InstallNotification> RecordingSink::Taken() const {
  // Returns a copy made under the lock, so callers can iterate it without holding the mutex.
  std::lock_guard lock(mutex_);
  return taken_;
}

std::vector<std::string> RecordingSink::Statuses() const {
  std::vector<std::string> statuses;
  for (const InstallNotification& n : Taken()) {
    // Progress notifications with status "download" are dropped, leaving the other statuses in the
    // order they arrived.
    if (n.status != "download") statuses.push_back(n.status);
  }
  return statuses;
}

pelorin_test::Backend* PipelineTest::backend_ = nullptr;

void PipelineTest::SetUpTestSuite() {
  // One backend for the whole suite, serving the content directory with an empty catalog scenario.
  // ContentDir builds the archives here if no earlier call did.
  backend_ = new pelorin_test::Backend(Scenario({}), ContentDir());
}

void PipelineTest::TearDownTestSuite() {
  delete backend_;
  backend_ = nullptr;
  // Removes the mkdtemp directory, including any archive StoreArchive added to it.
  if (!content_dir.empty()) fs::remove_all(fs::path(content_dir).parent_path());
  content_dir.clear();
}

void PipelineTest::SetUp() {
  machine_ = std::make_unique<pelorin_test::TestMachine>();
  // These variables point the code under test at the suite's backend and its certificate, and at a
  // peer journal inside this test's machine root. TearDown unsets them.
  setenv("PELORIN_CA_FILE", backend_->ca_file().c_str(), 1);
  setenv("PELORIN_API_HOST", ("127.0.0.1:" + std::to_string(backend_->https_port())).c_str(), 1);
  setenv("PELORIN_PEER_JOURNAL", (machine_->root() + "/peers.jsonl").c_str(), 1);
  // The backend lives for the whole suite, so faults set by an earlier test would otherwise carry
  // over.
  backend_->ClearFaults();
  // The request journal is shared across tests too; FileRequests counts only the entries after
  // this index.
  journal_baseline_ = backend_->Journal().size();
  Logger::Instance().Start("pelorin_install");
  ProductPaths::Instance().Init("Pelorin");

  GlobalConfig& config = GlobalConfig::Instance();
  config.channel_id = 2000;
  config.install_action = 0;
  config.install_ui = 0;
  config.sdk_product.clear();
  config.full_install = true;
  config.engine_type = 0;
  config.client_type = -1;
  config.create_service = 1;
  config.auto_start_market = 1;
  config.pullup_type = 0;
  config.main_version = "1.0.0.0";
  config.exp_id.clear();
  config.install_dir = "C:\\Program Files\\Veltrix\\Pelorin";
  config.data_path = "C:\\PelorinData";
  config.download_directory = "C:\\PelorinData\\Component";
  config.ResetResults();
}

void PipelineTest::TearDown() {
  Logger::Instance().Stop();
  machine_.reset();
  unsetenv("PELORIN_CA_FILE");
  unsetenv("PELORIN_API_HOST");
  unsetenv("PELORIN_PEER_JOURNAL");
}

std::string StopLoggerAndRead() {
  // The path is taken before Stop, and the file is then read through the current machine's
  // platform layer, not the host filesystem.
  std::string path = Logger::Instance().path();
  Logger::Instance().Stop();
  std::string text;
  platform::Current().ReadFile(path, &text);
  return text;
}

std::string PipelineTest::LogText() { return StopLoggerAndRead(); }

std::vector<nlohmann::json> PipelineTest::PeerJournal() const {
  std::vector<nlohmann::json> entries;
  std::ifstream in(machine_->root() + "/peers.jsonl");
  for (std::string line; std::getline(in, line);) {
    // Blank lines are skipped. Any other malformed line makes json::parse throw.
    if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
  }
  return entries;
}

size_t PipelineTest::FileRequests(const std::string& name) const {
  std::vector<nlohmann::json> all = backend_->Journal();
  size_t count = 0;
  for (size_t i = journal_baseline_; i < all.size(); ++i) {
    // value() yields "" for entries without a path or method, so those entries never match.
    if (all[i].value("path", "") == "/files/" + name && all[i].value("method", "") == "GET") {
      ++count;
    }
  }
  return count;
}

std::vector<nlohmann::json> PipelineTest::PeerStartArgv(const std::string& program) const {
  std::vector<nlohmann::json> argv;
  for (const nlohmann::json& entry : PeerJournal()) {
    if (entry.value("event", "") == "start" && entry.value("program", "") == program) {
      argv.push_back(entry["argv"]);
    }
  }
  return argv;
}

void PipelineTest::InstallProductWithStore() {
  platform::Machine& machine = platform::Current();
  // Registers the installed version under the product's machine-wide key.
  ASSERT_TRUE(registry::WriteText(platform::Hive::kLocalMachine,
                                  "SOFTWARE\\Veltrix\\Pelorin\\Pelorin", "Version", "2.1.0.5"));
  const std::string dir = ProductPaths::Instance().ComponentVersionDir(1);
  std::ifstream in(std::string(PELORIN_BIN_DIR) + "/PelorinStore.exe", std::ios::binary);
  const std::string store((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(store.empty()) << "the store stand-in is not built";
  ASSERT_EQ(machine.CreateDirectories(dir), 0u);
  ASSERT_EQ(machine.WriteFile(dir + "\\PelorinStore.exe", store), 0u);
  ASSERT_EQ(machine.SetExecutable(dir + "\\PelorinStore.exe", true), 0u);
  // Pelorin.exe gets placeholder text; only PelorinStore.exe is a real built program.
  ASSERT_EQ(machine.WriteFile(dir + "\\Pelorin.exe", "main"), 0u);
}

std::vector<std::string> PipelineTest::Shortcuts(platform::KnownFolder folder) const {
  std::vector<std::string> names;
  std::vector<platform::DirEntry> entries;
  // If the machine has no path for the folder, the result is an empty list and not an error.
  if (auto path = platform::Current().KnownFolderPath(folder)) {
    platform::Current().ListDirectory(*path, &entries);
  }
  for (const platform::DirEntry& entry : entries) names.push_back(entry.name);
  return names;
}

std::optional<pelorin_test::LnkInfo> PipelineTest::ReadShortcut(platform::KnownFolder folder,
                                                                const std::string& name) const {
  auto path = platform::Current().KnownFolderPath(folder);
  if (!path) return std::nullopt;
  // HostPath maps the machine path to the host file, which ReadLnk then reads directly.
  const std::string host = machine_->HostPath(*path + "\\" + name);
  if (!fs::exists(host)) return std::nullopt;
  return pelorin_test::ReadLnk(host);
}

std::string PipelineTest::Md5Of(const std::string& file) const {
  // Hashes the archive as packed in the content directory, for example Md5Of("WithStore.7z") after
  // StoreArchive has run.
  return pelorin_test::Md5Hex(pelorin_test::ReadWholeFile(ContentDir() + "/" + file));
}

}  // namespace pipeline_test
