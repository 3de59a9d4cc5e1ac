#pragma once

// A machine with the product's paths, the archive tool where the installer unpacks it, pinned
// facts for the summary file, the logger running, and pelorin-backend as the access host (the
// test host is a closed port unless a test swaps them). One back-end serves the whole suite.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/backend.h"
#include "support/test_machine.h"

namespace feedback_test {

class FeedbackFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;
  // Facts merged over the suite's pinned ones (for example the URL opener).
  virtual nlohmann::json ExtraFacts() const { return nlohmann::json::object(); }

  // Writes a host file below the Windows-form directory, creating folders.
  void Put(const std::string& windows_path, const std::string& data);
  // Stops the logger and returns the log's text.
  std::string LogText();
  // Upload requests that arrived during this test.
  std::vector<nlohmann::json> NewUploads();
  // Makes the debug switch "api_debug_mode" 1 and serves the back-end as the test host only.
  void UseDebugMode();
  // Host path where the back-end keeps an upload of `remote_path`.
  std::string SavedUpload(const std::string& remote_path) const;

  static inline pelorin_test::Backend* backend_ = nullptr;
  std::unique_ptr<pelorin_test::TestMachine> machine_;
  size_t uploads_before_ = 0;
};

// The facts the summary file reports, pinned in every test machine.
inline constexpr char kCpuBrand[] = "Test CPU @ 3.00GHz";
inline constexpr char kNtVersion[] = "10.0.22631";

}  // namespace feedback_test
