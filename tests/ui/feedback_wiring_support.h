#pragma once

// The feedback controls against pelorin-backend: the suite's machine hands URLs to a recording
// opener instead of the desktop's, and Qt runs with the built skin.

#include <string>
#include <vector>

#include "../feedback/feedback_fixture.h"

namespace ui_feedback_test {

class FeedbackWiringTest : public feedback_test::FeedbackFixture {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  nlohmann::json ExtraFacts() const override;

  // The URLs the opener received so far, waiting (event loop running) up to 10 s for `count`.
  std::vector<std::string> Opened(size_t count);
  // What the clipboard holds after the feedback action of a test with the given tag fields.
  std::string ExpectedClipboard(const std::string& remote_path) const;

  static inline std::string opener_;
  static inline std::string opened_file_;
};

}  // namespace ui_feedback_test
