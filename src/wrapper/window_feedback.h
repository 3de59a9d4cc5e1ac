#pragma once

// The windows' side of the feedback entry points: the desktop the feedback action works on
// (the real clipboard, the web opener) and the feedback group fetched once per process on a
// worker thread, handed to whichever window or box wants it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "feedback/feedback.h"

// The feedback action's desktop inside a windowed installer. Window (main) thread only: the
// clipboard belongs to the QApplication's thread.
class WindowFeedbackHost : public FeedbackHost {
 public:
  // Hands only http and https URLs to the machine's opener; anything else is logged and dropped.
  void OpenUrl(const std::string& url) override;
  // The QApplication's clipboard. Throws "OpenClipboard fail" (1418) when there is no
  // application, and "SetClipboardData fail" when the clipboard does not hold `text` afterwards.
  void SetClipboardText(const std::string& text) override;
};

namespace feedback_group {

// Starts FetchZXGroupCfg on a detached worker thread the first time it is called; later calls
// do nothing. Any thread. The worker holds no reference to any window: answers reach windows only
// through Subscribe, so a window may go away while the request runs.
void StartFetch();

// The fetched group once the worker has its answer (the defaults when the back-end failed);
// nullopt when `limit` passes first or no fetch was started. Any thread; blocks up to `limit`.
std::optional<FeedbackGroup> WaitFor(std::chrono::milliseconds limit);

// Calls `receiver` once with the group: at once on the calling thread when the answer is already
// in, else on the worker thread when it arrives. `owner` names the subscription; one per owner.
// Any thread.
void Subscribe(const void* owner, std::function<void(const FeedbackGroup&)> receiver);

// Drops `owner`'s subscription. When it returns the receiver is not running and is never called
// again, so an owner calls it before it goes away. Any thread but the receiver's own.
void Unsubscribe(const void* owner);

}  // namespace feedback_group
