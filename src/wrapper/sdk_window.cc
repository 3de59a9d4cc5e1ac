/*
 * Runs the SDK-style front-end: a single window whose start card asks for consent and whose
 * installing card shows progress. The constructor registers as the receiver of the store's
 * install-state message and, when an app id is configured, fetches the app's name and downloader
 * icon. Open builds the window and either waits for confirm or starts at once. StartAction hands
 * off to the store when the product is installed, and otherwise runs the pipeline on
 * pipeline_thread_. OnNotify and OnAppInstallState post progress and Completion to the UI thread;
 * Completion quits, which closes the window and lets Exec join the pipeline.
 */
#include "wrapper/sdk_window.h"

#include <fmt/format.h>

#include <QCoreApplication>
#include <QLabel>
#include <QThread>
#include <nlohmann/json.hpp>

#include "common/global_config.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "net/app_detail.h"
#include "net/http_request.h"
#include "platform/current_machine.h"
#include "sys/utils.h"
#include "tool/launch_market.h"
#include "ui/skin.h"
#include "ui/skin_window.h"
#include "ui/widgets.h"
#include "wrapper/install_window.h"
#include "wrapper/message_box.h"
#include "wrapper/shortcut.h"

namespace {

constexpr char kSdkMark[] = "pcqrv.sdk.mark";

// An app id names a file of ours: only letters, digits, dots, dashes and underscores may pass.
bool SafeFileStem(const std::string& text) {
  // Besides the character check, "." and "..", empty text and more than 200 characters are
  // rejected; e.g. "com.game_1" passes, while "a/b" fails on the slash, so the stem cannot leave
  // the temp directory.
  if (text.empty() || text.size() > 200 || text == "." || text == "..") return false;
  for (char c : text) {
    // isalnum needs an unsigned char value, because a byte above 127 held in a signed char would
    // be negative.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

}  // namespace

// The window manager's close (Alt+F4, the taskbar) is the close button: the install stops and the
// window goes, rather than hiding while the pipeline runs on unseen.
class SdkWindow::Window : public ui::SkinWindow {
 public:
  explicit Window(SdkWindow* owner)
      : ui::SkinWindow(kSdkWindowClass, "pelori_install_sdk_ui.xml", 46), owner_(owner) {}

 protected:
  void OnSystemClose() override { owner_->Quit(); }

 private:
  SdkWindow* owner_;
};

SdkWindow::SdkWindow() {
  // Registered before the network fetches below; a state message arriving meanwhile is parsed and
  // then ignored, because window_ is still unset.
  SetAppInstallStateReceiver(
      this, [this](const ipc::IpcPacket& packet) { return OnAppInstallState(packet); });
  GlobalConfig& config = GlobalConfig::Instance();
  if (config.app_id.empty()) return;
  net::AppDetail detail = net::GetAppDetail(config.app_id);
  if (!detail.found) return;
  config.display_name = detail.app_name;
  // By this point the display name is already set, so an unusable app id or a missing icon URL
  // only leaves out the icon.
  if (!SafeFileStem(config.app_id) || detail.downloader_icon.empty()) return;
  std::string path = ProductPaths::Instance().TempDir(TempKind::kInstallResources) + "\\" +
                     fmt::format("{}.png", config.app_id);
  net::HttpResult result = net::HttpGetFile(detail.downloader_icon, path);
  std::string bytes;
  // The icon is used only when the download reports success (HTTP code below 400, error code 0)
  // and the file reads back; otherwise app_icon_path_ stays empty and the layout's own image
  // remains.
  if (result.http_code < 400 && result.error_code == 0 &&
      platform::Current().ReadFile(path, &bytes) == platform::kErrorSuccess) {
    app_icon_path_ = path;
  }
}

SdkWindow::~SdkWindow() {
  ClearAppInstallStateReceiver(this);
  // A started pipeline is stopped and joined before window_ is reset, because OnNotify, running on
  // that thread, posts through window_.
  if (pipeline_thread_.joinable()) {
    GlobalConfig::Instance().quit_requested = true;
    if (install_) install_->Stop();
    pipeline_thread_.join();
  }
  window_.reset();
}

ui::SkinWindow* SdkWindow::window() const { return window_.get(); }

bool SdkWindow::Open() {
  GlobalConfig& config = GlobalConfig::Instance();
  ui::EnsureApplication();
  window_ = std::make_unique<Window>(this);
  if (!window_->Build()) {
    window_.reset();
    return false;
  }
  window_->setWindowTitle(CaptionName());
  InitWindow();
  // An installed product or install_mode 1 skips the consent step and goes straight to the
  // installing card.
  if (ProductPaths::Instance().IsProductInstalled() || config.install_mode == 1) StartAction();
  window_->ShowCentred();
  return true;
}

void SdkWindow::Exec() {
  if (!Open()) {
    LOG("the SDK window's layout is missing; nothing installed");
    return;
  }
  // The modal loop runs only while the window is still open. After it returns, a started pipeline
  // thread is joined, so Exec returns only once the install has ended.
  if (!window_->closed()) window_->RunModal();
  if (pipeline_thread_.joinable()) pipeline_thread_.join();
}

void SdkWindow::InitWindow() {
  ui::SkinWindow& w = *window_;
  QString name = CaptionName();
  w.Find<QLabel>("title_label")->setText(QString("是否安装【%1】").arg(name));
  w.Find<QLabel>("content_label")
      ->setText(QString("电脑上运行【%1】需由%2提供移动应用引擎服务").arg(name, "Quorva"));
  w.Find<QLabel>("app_name_label")->setText(name);
  if (!app_icon_path_.empty()) {
    w.Find<ui::ImageLabel>("app_label")->setBkImage(QString::fromStdString(app_icon_path_));
  }
  // Each click is connected with the window as the context object, so the connections go away with
  // the window.
  auto click = [&w](const char* name, auto handler) {
    QObject::connect(w.Find<QAbstractButton>(name), &QAbstractButton::clicked, &w, handler);
  };
  click("close_btn", [this] { Quit(); });
  click("cancel_btn", [this] { Quit(); });
  click("authorize_option", [this] { OnAgreementClick(); });
  click("agreement_label", [] { utils::ShellOpen(AgreementUrl(), "", false, ""); });
  click("policy_label", [] { utils::ShellOpen(PolicyUrl(), "", false, ""); });
  click("confirm_btn", [this] { StartAction(); });
}

void SdkWindow::OnAgreementClick() {
  bool selected = window_->Find<ui::ImageOption>("authorize_option")->isChecked();
  auto* confirm = window_->Find<ui::ImageButton>("confirm_btn");
  // An unchecked option gives confirm the disabled image for the normal, hover and pushed states,
  // plus grey text, so it never looks clickable.
  QString normal = selected ? "img/sdk_confirm_btn_normal.png" : "img/sdk_confirm_btn_disable.png";
  QString hover = selected ? "img/sdk_confirm_btn_hover.png" : "img/sdk_confirm_btn_disable.png";
  confirm->setNormalImage(normal);
  confirm->setHoverImage(hover);
  confirm->setPushedImage(hover);
  confirm->setEnabled(selected);
  confirm->setTextColor(selected ? QColor(0xff, 0xff, 0xff) : QColor(0xa9, 0xa9, 0xa9));
}

void SdkWindow::StartAction() {
  GlobalConfig& config = GlobalConfig::Instance();
  QString name = QString::fromStdString(config.display_name);
  window_->Find<QLabel>("title_label")->setText(QString("手机游戏【%1】安装中").arg(name));
  window_->Find<QLabel>("content_label")
      ->setText(QString("移动应用引擎服务由%1提供").arg("Quorva"));
  window_->Find<QWidget>("sdk_start_card")->hide();
  window_->Find<QWidget>("sdk_installing_card")->show();
  if (ProductPaths::Instance().IsProductInstalled()) {
    // Nothing to install: the store takes over (even without a protocol, so that it starts),
    // and the window waits for its messages or the user.
    market::HandProtocolToStore(config.pseudo_protocol);
    return;
  }
  // The joinable check keeps a second confirm, or a click after Open already started the install,
  // from starting a second pipeline thread; with no attached pipeline nothing runs.
  if (install_ && !pipeline_thread_.joinable()) {
    pipeline_thread_ = std::thread([this] { install_->Start(); });
  }
}

void SdkWindow::SetProgress(const QString& text, int value) {
  window_->Find<QLabel>("installing_precent_label")->setText(text);
  window_->Find<ui::ImageProgress>("installing_progress")->setValue(value);
}

void SdkWindow::OnNotify(const InstallNotification& notification) {
  if (notification.status == "install") {
    QString text = InstallingText(ComponentText(notification.component));
    // A notification without a percent shows 0, and the value is truncated, e.g. 42.9 becomes 42.
    int value = static_cast<int>(notification.percent.value_or(0));
    if (window_) window_->Post([this, text, value] { SetProgress(text, value); });
  } else if (notification.status == "complete") {
    if (window_) window_->Post([this] { Completion(true); });
  }
}

bool SdkWindow::OnAppInstallState(const ipc::IpcPacket& packet) {
  const GlobalConfig& config = GlobalConfig::Instance();
  std::string state;
  QString name = QString::fromStdString(config.display_name);
  double progress = 1;
  bool yelt_app = false;
  try {
    const nlohmann::json& data = packet.data;
    state = data.at("state").get<std::string>();
    std::string progress_text = data.at("progress").get<std::string>();
    // While the engine is installing, app_type picks the component name: 2 or 3 gives the first
    // text, any other value the second. Otherwise the display name is shown.
    if (data.at("is_installing_engine").get<bool>()) {
      int app_type = data.at("app_type").get<int>();
      name = app_type == 2 || app_type == 3 ? QStringLiteral("Yelt小程序组件")
                                            : QStringLiteral("虚拟化组件");
    }
    // When engine_name matches, a finished download changes the text but neither fills the bar nor
    // completes, so the window stays open for later messages.
    yelt_app = data.contains("engine_name") && data["engine_name"] == "YeltApp";
    // An empty or unreadable progress counts as done.
    try {
      size_t used = 0;
      float value = std::stof(progress_text, &used);
      // The value is kept only if every character was consumed: "0.35" gives 0.35, while "0.35x"
      // stops after 4 of 5 characters and becomes 1.
      progress = used == progress_text.size() ? value : 1;
    } catch (const std::exception&) {
      progress = 1;
    }
  } catch (const std::exception& e) {
    LOG("Json parse error, please check InstallerAppInstallState, {}", e.what());
    return false;
  }
  // Parsing comes first, so a malformed packet is reported false even before the window exists.
  if (!window_) return true;
  if (state == "app_downloading") {
    // The store sends a fraction: 0.35 becomes 35, shown as 35.00% in the text and 35 on the bar.
    double value = progress * 100;
    window_->Post([this, name, value] {
      SetProgress(DownloadingText(value, name), static_cast<int>(value));
    });
  } else if (state == "app_download_complete") {
    window_->Post([this, name, yelt_app] {
      window_->Find<QLabel>("installing_precent_label")->setText(InstallingText(name));
      if (yelt_app) return;
      window_->Find<ui::ImageProgress>("installing_progress")->setValue(100);
      Completion(false);
    });
  }
  return true;
}

void SdkWindow::Completion(bool launch) {
  // The pipeline's "complete" and a store message may both ask for it.
  if (completed_) return;
  completed_ = true;
  const GlobalConfig& config = GlobalConfig::Instance();
  // The mark is set whether the completion came from the pipeline or from the store.
  utils::SetMark(kSdkMark);
  // Only the pipeline's completion (launch true) hands the protocol on; a completion triggered by
  // a store message comes from a store that is already running, so the protocol is not sent.
  if (launch && !config.pseudo_protocol.empty()) {
    market::HandProtocolToStore(config.pseudo_protocol);
  }
  shortcut::CreateInstallShortcuts();
  // Quit ends the install and closes the window with 1, which ends Exec's modal loop.
  Quit();
}

void SdkWindow::Quit() {
  InstallWrapper::Quit();
  auto close = [this] {
    if (window_) window_->Close(1);
  };
  // On the UI thread the window closes at once; from any other thread the close is posted, and a
  // null window_ there means there is nothing to close.
  if (ui::OnUiThread()) {
    close();
  } else if (window_) {
    window_->Post(close);
  }
}
