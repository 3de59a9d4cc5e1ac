/*
 * Prepares the feedback wiring fixture. Once per suite it writes a shell script that appends its
 * first argument to a file, and it passes that script as the "opener" fact, so each URL handed to
 * the opener becomes a line that Opened reads back. Each test starts Qt, removes the record file
 * and sets the state fields that ExpectedClipboard spells out.
 */
#include "feedback_wiring_support.h"

#include <QApplication>
#include <QClipboard>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/global_config.h"
#include "ui_test_support.h"

namespace ui_feedback_test {

namespace fs = std::filesystem;

void FeedbackWiringTest::SetUpTestSuite() {
  FeedbackFixture::SetUpTestSuite();
  // mkdtemp replaces the Xs in place, which is why the pattern is a writable array.
  char pattern[] = "/tmp/pelorin-opener-XXXXXX";
  const std::string dir = mkdtemp(pattern);
  opened_file_ = dir + "/opened.txt";
  opener_ = dir + "/opener.sh";
  std::ofstream(opener_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_file_ << "'\n";
  // owner_all makes the script executable by its owner.
  fs::permissions(opener_, fs::perms::owner_all);
}

nlohmann::json FeedbackWiringTest::ExtraFacts() const { return {{"opener", opener_}}; }

void FeedbackWiringTest::SetUp() {
  FeedbackFixture::SetUp();
  ui_test::StartQt();
  // Removing the file makes Opened see only this test's URLs.
  fs::remove(opened_file_);
  GlobalConfig& config = GlobalConfig::Instance();
  config.ui_state = 2;
  config.result_code = 2;
  // ui_state 2, result_code 2 and detail 28 show up as "state-2-code-2-d0-28" in
  // ExpectedClipboard's text.
  config.detail_code_0 = 28;
}

std::vector<std::string> FeedbackWiringTest::Opened(size_t count) {
  std::vector<std::string> lines;
  // The whole file is re-read on each poll, so the result holds every recorded line, which may be
  // more than count.
  ui_test::WaitFor([&] {
    lines.clear();
    std::ifstream file(opened_file_);
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines.size() >= count;
  });
  return lines;
}

std::string FeedbackWiringTest::ExpectedClipboard(const std::string& remote_path) const {
  return "Diagnosis Path: " + remote_path +
         "\nChannel Id: 2000\nstate-2-code-2-d0-28-d1-0-d2-0-d3-0";
}

}  // namespace ui_feedback_test
