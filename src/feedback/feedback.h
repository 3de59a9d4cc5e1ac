#pragma once

// The feedback entry points behind the windows' feedback controls: the current feedback group
// from the back-end, and the feedback action that opens the group's join link and, when asked,
// collects and uploads a diagnosis package and puts its identifiers on the clipboard for the user
// to paste into the conversation.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace utils {

// A clipboard step that failed: the step's text ("OpenClipboard fail", "SetClipboardData fail",
// …) and the system error.
class ClipboardException : public std::runtime_error {
 public:
  ClipboardException(const std::string& step, uint32_t error)
      : std::runtime_error(step), error_(error) {}
  uint32_t error() const { return error_; }

 private:
  uint32_t error_;
};

}  // namespace utils

// The feedback group the windows show: group number (decimal digits) and join link.
struct FeedbackGroup {
  std::string number;
  std::string join_link;
};

// What the feedback action needs from the user's desktop. The windows implement it with their
// clipboard; ShellFeedbackHost serves a process without windows. Called on the thread that runs
// OpenFeedback.
class FeedbackHost {
 public:
  virtual ~FeedbackHost() = default;
  // Opens an http or https URL with the desktop's handler (browser or messenger).
  virtual void OpenUrl(const std::string& url) = 0;
  // Replaces the clipboard's content with `text` (UTF-8). Throws utils::ClipboardException when a
  // step fails; the clipboard is then left closed.
  virtual void SetClipboardText(const std::string& text) = 0;
};

// Opens URLs through the machine's opener (utils::ShellOpen). A process without windows has no
// clipboard to hold the text: SetClipboardText throws "OpenClipboard fail" with
// ERROR_CLIPBOARD_NOT_OPEN (1418).
class ShellFeedbackHost : public FeedbackHost {
 public:
  void OpenUrl(const std::string& url) override;
  void SetClipboardText(const std::string& text) override;
};

// The built-in group, used whenever the back-end cannot tell: PELORIN_FEEDBACK_GROUP and
// PELORIN_FEEDBACK_LINK when set, else the build's defaults.
FeedbackGroup DefaultFeedbackGroup();

// Asks the back-end for the current feedback group (the test host in the API debug mode).
// Blocking, within the process's request limits; any thread. Falls back to the defaults on every
// failure; transport and JSON failures are logged. A number that arrives without its link keeps
// the fetched number with the default link.
FeedbackGroup FetchZXGroupCfg();

// "state-{ui_state}-code-{result_code}-d0-{}-d1-{}-d2-{}-d3-{}" from GlobalConfig.
std::string DiagnosisTag();
// "Diagnosis Path: {remote path}\nChannel Id: {channel}\n{tag}": three lines, no final break.
std::string FeedbackClipboardText(const std::string& remote_path);

// The feedback action. Opens `join_link` through `host` — only an http or https URL: the link
// comes from the back-end and must not start programs or open files. With `collect`, then builds
// a diagnosis package, uploads it (CollectDiagnosis, UploadDiagnosis) and puts
// FeedbackClipboardText on the clipboard; a clipboard failure ends the action quietly. Blocks
// until the upload has finished; call it on the thread the host's clipboard belongs to.
void OpenFeedback(FeedbackHost& host, const std::string& join_link, bool collect);
