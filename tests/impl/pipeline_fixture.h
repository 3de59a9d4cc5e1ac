#pragma once

// What the pipeline and front-end tests share: component archives packed once per test program
// from the Setup.exe stand-in, a pelorin-backend serving them, a fresh machine per test with the
// configuration an install reads, and a notification sink that records what the pipeline says.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "impl/install_notify.h"
#include "support/backend.h"
#include "support/test_machine.h"

namespace pipeline_test {

// Archives in the content directory (each a 7z with Setup.exe and a setup.json, stored without
// compression so that packing stays quick):
//   Pelorin.7z  type 1, every file the installer checks, the files that make the product count
//               as installed; its setup succeeds.
//   NoIcon.7z   as Pelorin.7z without resources\icon\apk.ico.
//   Failing.7z  as Pelorin.7z, its setup exits with 5.
//   Slow.7z     as Pelorin.7z, its setup sleeps 5 s first.
//   Corrupt.7z  not an archive.
const std::string& ContentDir();

// One catalog entry served from `file` (size, MD5 and URL filled in by the back-end).
nlohmann::json Entry(const std::string& name, const std::string& file, int type = 1);
nlohmann::json Scenario(std::vector<nlohmann::json> components);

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
  std::string Md5Of(const std::string& file) const;

  static pelorin_test::Backend* backend_;
  std::unique_ptr<pelorin_test::TestMachine> machine_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  size_t journal_baseline_ = 0;
};

}  // namespace pipeline_test
