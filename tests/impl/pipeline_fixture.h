#pragma once

// What the pipeline and front-end tests share: component archives packed once per test program
// from the Setup.exe stand-in, a pelorin-backend serving them, a fresh machine per test with the
// configuration an install reads, and a notification sink that records what the pipeline says.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "impl/install_notify.h"
#include "platform/machine.h"
#include "support/backend.h"
#include "support/catalog.h"
#include "support/lnkinfo.h"
#include "support/test_machine.h"

namespace pipeline_test {

// The content directory: Pelorin.7z (the minimal Pelorin component) and the common variants of
// support/archive_builder.h (NoIcon, Failing, Slow, Corrupt), built once per test program.
const std::string& ContentDir();

// "WithStore.7z": Pelorin.7z with the build's store stand-in as PelorinStore.exe (in place of a
// text file), so that an install leaves a store that journals how it was started. Packed into the
// content directory on first use; the test program must depend on peer_store. Returns the name.
std::string StoreArchive();

using pelorin_test::Entry;
inline constexpr auto& Scenario = pelorin_test::CatalogScenario;

// Stops the logger and returns what it wrote on the current machine.
std::string StopLoggerAndRead();

class RecordingSink : public IInstallNotify {
 public:
  void OnNotify(const InstallNotification& notification) override;
  std::vector<InstallNotification> Taken() const;
  std::vector<std::string> Statuses() const;

 private:
  mutable std::mutex mutex_;  // guards taken_
  std::vector<InstallNotification> taken_;
};

class PipelineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // The log so far (stops the logger).
  std::string LogText();
  // Lines of the peers' journal of this machine.
  std::vector<nlohmann::json> PeerJournal() const;
  // Requests for /files/<name> since the test began.
  size_t FileRequests(const std::string& name) const;
  // The option line ("argv") of each start of `program` (e.g. "PelorinStore.exe") in the peers'
  // journal, oldest first.
  std::vector<nlohmann::json> PeerStartArgv(const std::string& program) const;
  // Makes the product count as installed (version 2.1.0.5 registered, its programs in the
  // versioned directory) with the build's store stand-in as PelorinStore.exe. Call before
  // anything asks whether the product is installed: the answer is kept for the life of the
  // process.
  void InstallProductWithStore();
  // The shortcut files in the machine's desktop or common Start-menu folder, by name.
  std::vector<std::string> Shortcuts(platform::KnownFolder folder) const;
  // lnkinfo's reading of the shortcut `name` in that folder; nullopt when it is missing or
  // unreadable.
  std::optional<pelorin_test::LnkInfo> ReadShortcut(platform::KnownFolder folder,
                                                    const std::string& name) const;
  std::string Md5Of(const std::string& file) const;

  static pelorin_test::Backend* backend_;
  std::unique_ptr<pelorin_test::TestMachine> machine_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  size_t journal_baseline_ = 0;
};

}  // namespace pipeline_test
