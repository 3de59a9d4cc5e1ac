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

#include "ui/skin_window.h"

class QWidget;

// The support group shown by the windows: its number and the link that joins it.
struct FeedbackGroup {
  std::string number;
  std::string link;
  // The built-in group; PELORIN_FEEDBACK_GROUP and PELORIN_FEEDBACK_LINK override it.
  static FeedbackGroup Default();
};

// The feedback entry point: opens `link` and, when `collect` is set, gathers diagnosis
// information and puts it on the clipboard. The diagnosis module installs the real one; until
// then the link is opened and nothing is collected. Main thread.
using OpenFeedbackHandler = std::function<void(const std::string& link, bool collect)>;
void SetOpenFeedbackHandler(OpenFeedbackHandler handler);
void OpenFeedback(const std::string& link, bool collect);

// The display name for captions and boxes: display_name, or "Quorva" when it is empty.
QString CaptionName();

inline constexpr char kMessageBoxClass[] = "pelorin_install_messagebox";
inline constexpr char kFeedbackBoxClass[] = "pelorin_install_feedback_box";

class TinyMessageBox : public ui::SkinWindow {
 public:
  explicit TinyMessageBox(QWidget* owner);
  // The box's controls and texts as ShowMessageBox sets them; false when the layout is missing.
  bool Init(const QString& title, const QString& text, const FeedbackGroup& group,
            const QString& confirm, const QString& cancel);

 private:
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
                   const FeedbackGroup& group, const QString& confirm, const QString& cancel);
// 1 after the feedback action, 0 when closed.
int ShowFeedbackBox(QWidget* owner, const FeedbackGroup& group);

// "{}" in `pattern` replaced by `value` (the layouts' placeholder texts).
QString FormatPlaceholder(const QString& pattern, const QString& value);
