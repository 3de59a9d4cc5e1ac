// PelorinWindowKit.dll: the window front-ends and boxes behind the toolkit-free WindowKit
// contract. Everything of the installer that the windows use (configuration, log, machine,
// analytics, pipeline) is the installer's own copy, reached through its exported symbols.

#include <QString>

#include "common/logger.h"
#include "feedback/feedback.h"
#include "ui/skin.h"
#include "wrapper/install_window.h"
#include "wrapper/message_box.h"
#include "wrapper/sdk_window.h"
#include "wrapper/window_feedback.h"
#include "wrapper/window_kit.h"

namespace {

class Kit final : public WindowKit {
 public:
  std::shared_ptr<InstallWrapper> CreateInstallWindow() override {
    Prepare();
    return std::make_shared<InstallWindow>();
  }
  std::shared_ptr<InstallWrapper> CreateSdkWindow() override {
    Prepare();
    return std::make_shared<SdkWindow>();
  }
  int ShowMessageBox(const std::string& title, const std::string& text,
                     const std::string& confirm, const std::string& cancel,
                     std::chrono::milliseconds feedback_wait) override {
    Prepare();
    ui::EnsureApplication();
    // The group is asked for on its worker thread; the box waits a moment for the answer and
    // otherwise shows the built-in group rather than keep the user waiting for the back-end.
    feedback_group::StartFetch();
    const FeedbackGroup group =
        feedback_group::WaitFor(feedback_wait).value_or(DefaultFeedbackGroup());
    return ::ShowMessageBox(nullptr, QString::fromStdString(title), QString::fromStdString(text),
                            group, QString::fromStdString(confirm),
                            QString::fromStdString(cancel));
  }

 private:
  // The skin: the zip held in the executable's "ZIPRES" 102 resource, read once, before the
  // first window is built.
  void Prepare() {
    if (prepared_) return;
    prepared_ = true;
    ui::Skin::Instance().LoadFromResource();
  }

  bool prepared_ = false;  // main thread
};

}  // namespace

extern "C" WindowKit* PelorinCreateWindowKit(uint32_t version) {
  if (version != kWindowKitVersion) {
    LOG("window kit of version {} asked for version {}", kWindowKitVersion, version);
    return nullptr;
  }
  static Kit* kit = new Kit();
  return kit;
}
