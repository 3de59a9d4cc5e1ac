// The feedback group request and the feedback action against pelorin-backend, whose feedback
// service refuses a request of the wrong shape, so a fetched group also proves the request.
#include "feedback/feedback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "common/global_config.h"
#include "common/logger.h"
#include "feedback_fixture.h"
#include "support/test_util.h"

namespace feedback_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Gives TEST_F its own suite name; all setup comes from FeedbackFixture.
class FeedbackTest : public FeedbackFixture {};

TEST_F(FeedbackTest, TheGroupComesFromTheBackEndOrFallsBackToTheDefaults) {
  const FeedbackGroup defaults = DefaultFeedbackGroup();
  ASSERT_EQ(defaults.number.size(), 9u);
  const nlohmann::json fetched = {
      {"feedback_group",
       {{"zx_number", 987654321012LL}, {"zx_group_link", "https://g.example/join?k=1"}}}};
  // Nests the given text as the inner "content" string inside the feedback_group body, so the
  // client must parse the body and then that text as JSON.
  auto answer = [](const std::string& content) {
    return nlohmann::json{
        {"responses",
         {{"feedback_group",
           {{"status", 200},
            {"body", {{"queue", {{{"items", {{{"fieldS", {{"content", content}}}}}}}}}}}}}}}};
  };
  // Each case names a back-end scenario, the group expected back and the single log line expected.
  // The "number without link" case shows that a field read before a parse failure is kept while
  // the missing one falls back to the default.
  struct Case {
    const char* name;
    nlohmann::json scenario;
    std::string number;
    std::string link;
    const char* logged;  // the one line expected, or nullptr for none
  } cases[] = {
      {"fetched", fetched, "987654321012", "https://g.example/join?k=1", nullptr},
      {"inner content is not JSON", answer("not json"), defaults.number, defaults.join_link,
       "FetchZXGroupCfg: json parse fail, message: "},
      {"number without link", answer(R"([{"zx_number": 123456789}])"), "123456789",
       defaults.join_link, "FetchZXGroupCfg: json parse fail, message: "},
      {"number of the wrong type", answer(R"([{"zx_number": "1", "zx_group_link": "x"}])"),
       defaults.number, defaults.join_link, "json parse fail"},
      {"empty queue",
       {{"responses", {{"feedback_group", {{"status", 200}, {"body", "{}"}}}}}},
       defaults.number,
       defaults.join_link,
       "json parse fail"},
      {"server error",
       {{"responses", {{"feedback_group", {{"status", 503}, {"body", "busy"}}}}}},
       defaults.number,
       defaults.join_link,
       "FetchZXGroupCfg: curl request fail, error_code: 0, http_code: 503"},
      {"empty body",
       {{"responses", {{"feedback_group", {{"status", 200}, {"body", ""}}}}}},
       defaults.number,
       defaults.join_link,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->SetScenario(c.scenario);
    // Each case starts its own log because LogText stops the logger.
    Logger::Instance().Start("pelorin_install");
    const FeedbackGroup group = FetchZXGroupCfg();
    EXPECT_EQ(group.number, c.number);
    EXPECT_EQ(group.join_link, c.link);
    const std::string log = LogText();
    // Exactly one line with the prefix when one is expected and none otherwise, so an empty body
    // must fall back silently.
    EXPECT_EQ(pelorin_test::CountOf(log, "FetchZXGroupCfg: "), c.logged ? 1 : 0) << log;
    if (c.logged) {
      EXPECT_THAT(log, HasSubstr(c.logged));
    }
    // The logger's path is in Windows form and is mapped to the host before removal, which keeps
    // one case's lines out of the next case's count.
    std::remove(machine_->HostPath(Logger::Instance().path()).c_str());
  }
  // The request itself passed the service's checks (no 400 in the journal).
  for (const nlohmann::json& entry : backend_->Requests("/pcqrvopen/pcqrv_recall")) {
    // A journal entry with an "error" key marks a request the service refused.
    EXPECT_FALSE(entry.contains("error")) << entry.dump();
  }
}

TEST_F(FeedbackTest, TheDebugModeAsksTheTestHost) {
  UseDebugMode();
  backend_->SetScenario(
      {{"feedback_group", {{"zx_number", 111222333}, {"zx_group_link", "https://t.example/"}}}});
  // The API host is now a closed port, so this number can only come from the test host.
  EXPECT_EQ(FetchZXGroupCfg().number, "111222333");
}

// Records what the action asks of the desktop; the clipboard may be held by another program.
class RecordingHost : public FeedbackHost {
 public:
  explicit RecordingHost(bool clipboard_busy = false) : clipboard_busy_(clipboard_busy) {}
  void OpenUrl(const std::string& url) override { opened.push_back(url); }
  void SetClipboardText(const std::string& text) override {
    copies.push_back(text);
    // The text is recorded before the throw, so a busy clipboard still shows one copy attempt.
    if (clipboard_busy_) throw utils::ClipboardException("OpenClipboard fail", 5);
  }
  std::vector<std::string> opened;
  std::vector<std::string> copies;

 private:
  bool clipboard_busy_;
};

TEST_F(FeedbackTest, WithoutCollectingOnlyTheLinkOpens) {
  RecordingHost host;
  OpenFeedback(host, "https://g.example/join?k=1", false);
  EXPECT_THAT(host.opened, ElementsAre("https://g.example/join?k=1"));
  EXPECT_THAT(host.copies, IsEmpty());
  // No new upload shows that nothing was collected when collection is off.
  EXPECT_THAT(NewUploads(), IsEmpty());
}

TEST_F(FeedbackTest, CollectingUploadsAndCopiesThreeLinesNamingThePackage) {
  GlobalConfig& config = GlobalConfig::Instance();
  config.ui_state = 3;
  // These feed the copied third line: state 3, the result's code, and d0 to d3 taken from the four
  // details in order, so -1 prints as "d1--1".
  config.RecordResult(ResultCode::kDownloadFailed, {28, -1, 0, 404});
  RecordingHost host;
  OpenFeedback(host, "http://g.example/j", true);

  EXPECT_THAT(host.opened, ElementsAre("http://g.example/j"));
  std::vector<nlohmann::json> uploads = NewUploads();
  ASSERT_THAT(uploads, SizeIs(1));
  // Taken from the upload request itself so it can be compared with the copied text.
  const std::string remote = uploads[0]["params"]["remote_path"];
  EXPECT_THAT(remote, ::testing::StartsWith("pelorin/diagnosis/"));
  ASSERT_THAT(host.copies, SizeIs(1));
  EXPECT_EQ(host.copies[0], "Diagnosis Path: " + remote +
                                "\nChannel Id: 2000\n"
                                "state-3-code-2-d0-28-d1--1-d2-0-d3-404");
}

TEST_F(FeedbackTest, ABusyClipboardStillCollectsAndUploadsQuietly) {
  RecordingHost host(/*clipboard_busy=*/true);
  // The clipboard exception must not escape OpenFeedback, and the upload must still happen.
  OpenFeedback(host, "https://g.example/j", true);
  EXPECT_THAT(NewUploads(), SizeIs(1));
  EXPECT_THAT(host.copies, SizeIs(1));
}

TEST_F(FeedbackTest, ALinkThatIsNoWebAddressIsNotOpened) {
  for (const char* link : {"file:///etc/passwd", "C:\\Windows\\System32\\calc.exe",
                           "javascript:alert(1)", "", "https://"}) {
    SCOPED_TRACE(link);
    RecordingHost host;
    OpenFeedback(host, link, false);
    EXPECT_THAT(host.opened, IsEmpty());
  }
  // The message needs to appear at least once across the five attempts.
  EXPECT_THAT(LogText(), HasSubstr("feedback link is not an http or https URL"));
}

}  // namespace
}  // namespace feedback_test
