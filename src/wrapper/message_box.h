#pragma once

// The two small modal boxes of the installer: TinyMessageBox (title, text, up to two buttons and
// the feedback link) and FeedbackTipBox (join the support group, optionally copying diagnosis
// information). Both show the feedback group handed in by the caller and hand its link to the
// feedback entry point when the user asks for feedback.
//
// Window (main) thread only; both run a nested event loop until the box closes.

#include <QString>
#include <functional>
#include <string>

#include "feedback/feedback.h"
#include "ui/skin_window.h"

class QWidget;

// The boxes' feedback entry point: opens `link` and, when `collect` is set, uploads a diagnosis
// package and puts its identifiers on the clipboard (the feedback action over
// WindowFeedbackHost, blocking until the upload ends). A handler set here replaces the action,
// so tests can see what the controls ask for without a back-end. Main thread.
using OpenFeedbackHandler = std::function<void(const std::string& link, bool collect)>;
void SetOpenFeedbackHandler(OpenFeedbackHandler handler);
void OpenFeedback(const std::string& link, bool collect);

// The display name for captions and boxes: display_name, or "Quorva" when it is empty.
QString CaptionName();

inline constexpr char kMessageBoxClass[] = "pelorin_install_messagebox";
inline constexpr char kFeedbackBoxClass[] = "pelorin_install_feedback_box";

// What the window manager's close (Alt+F4) does to a message box: close it with 0 as the close
// button does, or nothing (a question that must be answered with a button, so that a held Alt+F4
// cannot close it and raise it again in a loop).
enum class BoxSystemClose { kClose, kIgnore };

class TinyMessageBox : public ui::SkinWindow {
 public:
  explicit TinyMessageBox(QWidget* owner, BoxSystemClose system_close = BoxSystemClose::kClose);
  // The box's controls and texts as ShowMessageBox sets them; false when the layout is missing.
  bool Init(const QString& title, const QString& text, const FeedbackGroup& group,
            const QString& confirm, const QString& cancel);

 protected:
  void OnSystemClose() override;

 private:
  BoxSystemClose system_close_;
  FeedbackGroup group_;
  QString feedback_template_;
};

class FeedbackTipBox : public ui::SkinWindow {
 public:
  explicit FeedbackTipBox(QWidget* owner);
  bool Init(const FeedbackGroup& group);

 private:
  FeedbackGroup group_;
  QString content_template_;
};

// 1 confirm, -1 cancel, 0 close (also when the box could not be built).
int ShowMessageBox(QWidget* owner, const QString& title, const QString& text,
                   const FeedbackGroup& group, const QString& confirm, const QString& cancel,
                   BoxSystemClose system_close = BoxSystemClose::kClose);
// 1 after the feedback action, 0 when closed.
int ShowFeedbackBox(QWidget* owner, const FeedbackGroup& group);

// "{}" in `pattern` replaced by `value` (the layouts' placeholder texts).
QString FormatPlaceholder(const QString& pattern, const QString& value);
