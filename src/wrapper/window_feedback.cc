#include "wrapper/window_feedback.h"

#include <QApplication>
#include <QClipboard>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/logger.h"
#include "net/url.h"
#include "sys/utils.h"
#include "ui/skin.h"

namespace {

constexpr uint32_t kErrorClipboardNotOpen = 1418;
constexpr uint32_t kErrorInvalidData = 13;

// The fetch outlives every window and may still run when the process ends, so its state is
// never destroyed.
struct FetchState {
  std::mutex mutex;
  std::condition_variable answered;
  bool started = false;                                                        // guarded by mutex
  std::optional<FeedbackGroup> group;                                          // guarded by mutex
  std::map<const void*, std::function<void(const FeedbackGroup&)>> receivers;  // guarded by mutex
};

FetchState& State() {
  static auto* state = new FetchState();
  return *state;
}

}  // namespace

void WindowFeedbackHost::OpenUrl(const std::string& url) {
  // The link comes from the back-end: it must never start a program or open a local file.
  if (!net::CrackUrl(url)) {
    LOG("not a web link, not opened: {}", url.substr(0, 200));
    return;
  }
  utils::ShellOpen(url, "", false, "");
}

void WindowFeedbackHost::SetClipboardText(const std::string& text) {
  if (QApplication::instance() == nullptr) {
    throw utils::ClipboardException("OpenClipboard fail", kErrorClipboardNotOpen);
  }
  const QString value = QString::fromStdString(text);
  ui::SetClipboardText(value);
  // The toolkit reports no failure of its own; a clipboard that did not take the text would
  // leave the user pasting something else into the conversation.
  if (QApplication::clipboard()->text() != value) {
    throw utils::ClipboardException("SetClipboardData fail", kErrorInvalidData);
  }
}

namespace feedback_group {

void StartFetch() {
  FetchState& state = State();
  {
    std::lock_guard lock(state.mutex);
    if (state.started) return;
    state.started = true;
  }
  std::thread([&state] {
    FeedbackGroup group = FetchZXGroupCfg();
    std::lock_guard lock(state.mutex);
    state.group = group;
    // Receivers run under the lock so that Unsubscribe can promise none is running afterwards.
    for (auto& [owner, receiver] : state.receivers) receiver(group);
    state.receivers.clear();
    state.answered.notify_all();
  }).detach();
}

std::optional<FeedbackGroup> WaitFor(std::chrono::milliseconds limit) {
  FetchState& state = State();
  std::unique_lock lock(state.mutex);
  if (!state.started) return std::nullopt;
  state.answered.wait_for(lock, limit, [&state] { return state.group.has_value(); });
  return state.group;
}

void Subscribe(const void* owner, std::function<void(const FeedbackGroup&)> receiver) {
  FetchState& state = State();
  std::unique_lock lock(state.mutex);
  if (!state.group) {
    state.receivers[owner] = std::move(receiver);
    return;
  }
  const FeedbackGroup group = *state.group;
  lock.unlock();
  receiver(group);
}

void Unsubscribe(const void* owner) {
  FetchState& state = State();
  std::lock_guard lock(state.mutex);
  state.receivers.erase(owner);
}

}  // namespace feedback_group
