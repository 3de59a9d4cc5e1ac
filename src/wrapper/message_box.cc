/*
 * Builds the installer's two modal boxes from skin layouts and routes their feedback clicks
 * through one replaceable entry point. OpenFeedback copies the handler under a mutex and calls it
 * outside the lock, falling back to the WindowFeedbackHost action when none is set. Each Init
 * builds the layout, fills in the texts, substitutes the group number into the layout's own
 * placeholder text and connects the buttons to Close. ShowMessageBox and ShowFeedbackBox construct
 * a box on the stack, run it modally and return its close value, or 0 when Build fails.
 */
#include "wrapper/message_box.h"

#include <QLabel>
#include <mutex>

#include "common/global_config.h"
#include "ui/widgets.h"
#include "wrapper/window_feedback.h"

namespace {

std::mutex handler_mutex;
OpenFeedbackHandler feedback_handler;  // guarded by handler_mutex

ui::ImageButton* Button(ui::SkinWindow* window, const char* name) {
  return window->Find<ui::ImageButton>(name);
}

}  // namespace

void SetOpenFeedbackHandler(OpenFeedbackHandler handler) {
  std::lock_guard lock(handler_mutex);
  feedback_handler = std::move(handler);
}

void OpenFeedback(const std::string& link, bool collect) {
  // Copying the handler lets it run without holding handler_mutex, so a handler that calls
  // SetOpenFeedbackHandler does not block on the same non-recursive mutex.
  OpenFeedbackHandler handler;
  {
    std::lock_guard lock(handler_mutex);
    handler = feedback_handler;
  }
  if (handler) {
    handler(link, collect);
    return;
  }
  WindowFeedbackHost host;
  ::OpenFeedback(host, link, collect);
}

QString CaptionName() {
  const std::string& name = GlobalConfig::Instance().display_name;
  return name.empty() ? QStringLiteral("Quorva") : QString::fromStdString(name);
}

QString FormatPlaceholder(const QString& pattern, const QString& value) {
  QString text = pattern;
  // Works on a copy so the caller's pattern, often a stored template, stays intact; replace
  // substitutes every "{}" occurrence, not just the first.
  return text.replace(QStringLiteral("{}"), value);
}

TinyMessageBox::TinyMessageBox(QWidget* owner, BoxSystemClose system_close)
    : ui::SkinWindow(kMessageBoxClass, "pelori_install_messagebox.xml", 32, owner),
      system_close_(system_close) {}

void TinyMessageBox::OnSystemClose() {
  // With kIgnore the window manager's close does nothing, so the box can only end through its
  // buttons.
  if (system_close_ == BoxSystemClose::kClose) Close(0);
}

bool TinyMessageBox::Init(const QString& title, const QString& text, const FeedbackGroup& group,
                          const QString& confirm, const QString& cancel) {
  if (!Build()) return false;
  setWindowTitle(CaptionName());
  auto* close_btn = Button(this, "close_btn");
  auto* confirm_btn = Button(this, "confirm_btn");
  auto* cancel_btn = Button(this, "cancel_btn");
  auto* feedback_icon = Button(this, "feedback_icon");
  auto* feedback_label = Button(this, "feedback_label");
  Find<QLabel>("title_label")->setText(title);
  Find<QLabel>("content_label")->setText(text);
  // The layout's original label text is kept as the template before it is overwritten with the
  // formatted group number.
  feedback_template_ = feedback_label->text();

  if (!confirm.isEmpty()) {
    confirm_btn->setText(confirm);
  } else {
    confirm_btn->hide();
  }
  if (!cancel.isEmpty()) {
    cancel_btn->setText(cancel);
  } else {
    cancel_btn->hide();
    // Alone, the confirm button sits in the middle of the button row: the room between the
    // feedback link and the row's right edge, so that it never covers the group number.
    int left = feedback_label->geometry().right() + 1;
    int right = cancel_btn->geometry().right() + 1;
    // Centre of the span: with left 200, right 460 and a 100-pixel button, x = (200 + 460 - 100) /
    // 2 = 280, leaving 80 pixels on each side. The hidden cancel button's geometry still marks the
    // row's right edge.
    confirm_btn->move((left + right - confirm_btn->width()) / 2, confirm_btn->y());
  }
  group_ = group;
  feedback_label->setText(
      FormatPlaceholder(feedback_template_, QString::fromStdString(group_.number)));

  // The close values match ShowMessageBox's contract: 0 for the close button, 1 for confirm and -1
  // for cancel.
  connect(close_btn, &QAbstractButton::clicked, this, [this] { Close(0); });
  connect(confirm_btn, &QAbstractButton::clicked, this, [this] { Close(1); });
  connect(cancel_btn, &QAbstractButton::clicked, this, [this] { Close(-1); });
  // The lambda reads group_ when it is clicked, so it uses the group stored by this Init. Feedback
  // from this box always asks for the diagnosis upload.
  auto feedback = [this] { OpenFeedback(group_.join_link, true); };
  connect(feedback_icon, &QAbstractButton::clicked, this, feedback);
  connect(feedback_label, &QAbstractButton::clicked, this, feedback);
  return true;
}

FeedbackTipBox::FeedbackTipBox(QWidget* owner)
    : ui::SkinWindow(kFeedbackBoxClass, "pelori_install_feedback_box.xml", 32, owner) {}

bool FeedbackTipBox::Init(const FeedbackGroup& group) {
  if (!Build()) return false;
  setWindowTitle(CaptionName());
  auto* content = Find<QLabel>("content_label");
  content_template_ = content->text();
  group_ = group;
  content->setText(FormatPlaceholder(content_template_, QString::fromStdString(group_.number)));
  auto* option = Find<ui::ImageOption>("diagnosis_option");
  connect(Button(this, "close_btn"), &QAbstractButton::clicked, this, [this] { Close(0); });
  // The label belongs to the option: clicking it toggles the choice.
  connect(Button(this, "diagnosis_label"), &QAbstractButton::clicked, option,
          [option] { option->toggle(); });
  // Confirm passes the option's current state as collect, then closes with 1 once OpenFeedback has
  // returned.
  connect(Button(this, "confirm_btn"), &QAbstractButton::clicked, this, [this, option] {
    OpenFeedback(group_.join_link, option->isChecked());
    Close(1);
  });
  return true;
}

int ShowMessageBox(QWidget* owner, const QString& title, const QString& text,
                   const FeedbackGroup& group, const QString& confirm, const QString& cancel,
                   BoxSystemClose system_close) {
  // The box lives on the stack and is destroyed when the modal loop returns; a box whose layout
  // fails to build reports 0, the same value as a close.
  TinyMessageBox box(owner, system_close);
  if (!box.Init(title, text, group, confirm, cancel)) return 0;
  return box.RunModal();
}

int ShowFeedbackBox(QWidget* owner, const FeedbackGroup& group) {
  FeedbackTipBox box(owner);
  if (!box.Init(group)) return 0;
  return box.RunModal();
}
