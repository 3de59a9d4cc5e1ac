// The boxes' feedback controls reaching the feedback action for real (Qt offscreen): the link
// goes to the machine's opener, a diagnosis package to pelorin-backend and its identifiers to the
// application's clipboard; and the group the back-end names reaches whoever subscribed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>

#include "feedback_wiring_support.h"
#include "ui_test_support.h"
#include "wrapper/message_box.h"
#include "wrapper/window_feedback.h"

namespace ui_feedback_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The number is kept as text, and the join link is what the opener should receive.
const FeedbackGroup kGroup{"424242424", "https://g.example/join?k=1"};

std::string Clipboard() { return QApplication::clipboard()->text().toStdString(); }

TEST_F(FeedbackWiringTest, MessageBoxLinkOpensUploadsAndCopiesAndTheBoxStaysOpen) {
  // "before" is put on the clipboard first, so a clipboard the feedback action never touched fails
  // the comparison.
  QApplication::clipboard()->setText("before");
  ui_test::WhenShown(kMessageBoxClass, [](QWidget* box) {
    ui_test::Click(box, "feedback_label");
    EXPECT_TRUE(box->isVisible());
    ui_test::Click(box, "close_btn");
  });
  // The label click uploads, copies and opens the link while the box stays visible; closing it
  // then returns 0.
  EXPECT_EQ(ShowMessageBox(nullptr, "t", "x", kGroup, "ok", ""), 0);

  std::vector<nlohmann::json> uploads = NewUploads();
  ASSERT_THAT(uploads, SizeIs(1));
  // The upload chooses the remote path, and the clipboard text must name that same path.
  const std::string remote = uploads[0]["params"]["remote_path"];
  EXPECT_EQ(Clipboard(), ExpectedClipboard(remote));
  EXPECT_THAT(Opened(1), ElementsAre(kGroup.join_link));
}

TEST_F(FeedbackWiringTest, FeedbackBoxCollectsOnlyWithTheDiagnosisOption) {
  // Both passes append to the fixture's one opener file, so the check after the loop expects two
  // links.
  for (bool keep_selected : {true, false}) {
    SCOPED_TRACE(keep_selected);
    QApplication::clipboard()->setText("before");
    const size_t uploads_before = NewUploads().size();
    ui_test::WhenShown(kFeedbackBoxClass, [keep_selected](QWidget* box) {
      // The diagnosis option starts selected, so a click clears it; the kept case clicks nothing.
      if (!keep_selected) ui_test::Click(box, "diagnosis_option");
      ui_test::Click(box, "confirm_btn");
    });
    EXPECT_EQ(ShowFeedbackBox(nullptr, kGroup), 1);

    std::vector<nlohmann::json> uploads = NewUploads();
    if (keep_selected) {
      ASSERT_THAT(uploads, SizeIs(uploads_before + 1));
      EXPECT_EQ(Clipboard(), ExpectedClipboard(uploads.back()["params"]["remote_path"]));
    } else {
      // Without the option nothing is uploaded or copied, but the link is still opened, as the
      // two-link check after the loop shows.
      EXPECT_THAT(uploads, SizeIs(uploads_before));
      EXPECT_EQ(Clipboard(), "before");
    }
  }
  EXPECT_THAT(Opened(2), ElementsAre(kGroup.join_link, kGroup.join_link));
}

TEST_F(FeedbackWiringTest, OnlyWebLinksReachTheOpener) {
  WindowFeedbackHost host;
  // A local file, a Windows path, an empty text and a non-web scheme are passed first; if
  // Opened(1) holds only the http link, none of them was recorded.
  for (const char* link : {"file:///etc/passwd", "C:\\Windows\\System32\\calc.exe", "", "x:y"}) {
    host.OpenUrl(link);
  }
  host.OpenUrl("http://g.example/web");
  EXPECT_THAT(Opened(1), ElementsAre("http://g.example/web"));
}

// The fetch runs once per process: the first answer is every later subscriber's answer.
TEST_F(FeedbackWiringTest, TheFetchedGroupReachesSubscribersBeforeAndAfterTheAnswer) {
  // The back-end sends zx_number as a number, and the group carries it as the text "777888999".
  backend_->SetScenario(
      {{"feedback_group", {{"zx_number", 777888999}, {"zx_group_link", "https://t.example/g"}}}});
  std::mutex mutex;
  std::vector<std::string> early;
  int dropped_calls = 0;
  // Only the addresses serve as owner keys, so the two objects are separate owners even though
  // both hold 0.
  const int early_owner = 0, dropped_owner = 0;
  feedback_group::Subscribe(&early_owner, [&](const FeedbackGroup& group) {
    std::lock_guard lock(mutex);
    early.push_back(group.number + " " + group.join_link);
  });
  feedback_group::Subscribe(&dropped_owner, [&](const FeedbackGroup&) { ++dropped_calls; });
  // This owner is removed before any answer, so its callback must never run.
  feedback_group::Unsubscribe(&dropped_owner);
  // With a zero wait and no fetch started yet, there is no group to return.
  EXPECT_FALSE(feedback_group::WaitFor(std::chrono::milliseconds(0)).has_value());

  feedback_group::StartFetch();
  // The second StartFetch adds no request, as the single request counted at the end shows.
  feedback_group::StartFetch();
  std::optional<FeedbackGroup> group = feedback_group::WaitFor(std::chrono::seconds(20));
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->number, "777888999");
  {
    std::lock_guard lock(mutex);
    EXPECT_THAT(early, ElementsAre("777888999 https://t.example/g"));
  }
  EXPECT_EQ(dropped_calls, 0);

  std::string late;
  const int late_owner = 0;
  // A subscriber added after the answer is called inside Subscribe itself, since late is already
  // set on the next line without any wait.
  feedback_group::Subscribe(&late_owner, [&](const FeedbackGroup& g) { late = g.number; });
  EXPECT_EQ(late, "777888999");
  EXPECT_THAT(backend_->Requests("/pcqrvopen/pcqrv_recall"), SizeIs(1));
}

}  // namespace
}  // namespace ui_feedback_test
