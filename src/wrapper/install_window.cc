/*
 * Runs the windowed installer front-end: a skinned Qt window whose start, custom, installing and
 * complete cards follow GlobalConfig::ui_state 0 to 3, with CardTransition making most moves and
 * logging card impressions. Installing runs the pipeline on a worker thread. Its notifications and
 * IPC 50001 messages arrive off the UI thread and are posted to the window before any widget is
 * touched. Quit, the destructor and Sleep share stop_mutex_, stopping_ and stop_cv_, so the
 * store-wait and carousel-download threads end promptly. Completion can come from the pipeline,
 * the store wait or an app-state message, and CompletionAction acts only once.
 */
#include "wrapper/install_window.h"

#include <fmt/format.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QThread>
#include <chrono>
#include <nlohmann/json.hpp>

#include "common/file_tree.h"
#include "common/global_config.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "impl/progress_throttle.h"
#include "ipc/ipc_manager.h"
#include "net/file_fetch.h"
#include "platform/current_machine.h"
#include "report/reporting.h"
#include "sys/utils.h"
#include "tool/launch_market.h"
#include "ui/skin.h"
#include "ui/skin_window.h"
#include "ui/widgets.h"
#include "wrapper/folder_picker.h"
#include "wrapper/shortcut.h"
#include "wrapper/ui_report.h"
#include "wrapper/window_feedback.h"

namespace {

// Build-time defaults of the maker's pages; PELORIN_AGREEMENT_URL and PELORIN_POLICY_URL
// override them.
constexpr char kAgreementUrl[] = "https://www.veltrix.com/quorva/agreement.html";
constexpr char kPolicyUrl[] = "https://www.veltrix.com/quorva/privacy.html";

// The front-end that IPC 50001 reaches; held while a packet is handled, so the front-end is
// never destroyed under its handler (the same pattern as InstallCtrl in InstallWrapper).
std::mutex receiver_mutex;
const void* receiver_owner = nullptr;                          // guarded by receiver_mutex
std::function<bool(const ipc::IpcPacket&)> receiver_function;  // guarded by receiver_mutex

// Registered IPC handler. The lock is held for the whole call, so ClearAppInstallStateReceiver
// waits until a running handler returns. Returns false when no receiver is set or the packet is
// null.
bool DispatchAppInstallState(const ipc::IpcPacketPtr& packet) {
  std::lock_guard lock(receiver_mutex);
  if (!receiver_function || !packet) return false;
  return receiver_function(*packet);
}

// An unset or empty variable falls back to the build-time value.
std::string Url(const char* variable, const char* fallback) {
  auto value = platform::Current().EnvironmentVariable(variable);
  return value && !value->empty() ? *value : fallback;
}

QString Percent(double value, const QString& name) { return DownloadingText(value, name); }
QString Installing(const QString& name) { return InstallingText(name); }

}  // namespace

// Replaces any earlier receiver with this one, then registers the dispatcher for the
// app-install-state message.
void SetAppInstallStateReceiver(const void* owner,
                                std::function<bool(const ipc::IpcPacket&)> receiver) {
  {
    std::lock_guard lock(receiver_mutex);
    receiver_owner = owner;
    receiver_function = std::move(receiver);
  }
  ipc::IpcManager::Instance().RegisterHandler(kMsgInstallerAppInstallState,
                                              DispatchAppInstallState);
}

// Clears the slot only while this owner still holds it, so an older front-end's destructor cannot
// remove a newer one's receiver.
void ClearAppInstallStateReceiver(const void* owner) {
  std::lock_guard lock(receiver_mutex);
  if (receiver_owner != owner) return;
  receiver_owner = nullptr;
  receiver_function = nullptr;
}

// Prints the percent with two decimals: 45.678 gives "45.68%" ahead of the downloading text.
QString DownloadingText(double value, const QString& name) {
  return QString::fromStdString(
      fmt::format("{:.2f}% 正在下载{}，请稍后...", value, name.toStdString()));
}

QString InstallingText(const QString& name) {
  return QString::fromStdString(fmt::format("正在安装{}，请稍后...", name.toStdString()));
}

std::string AgreementUrl() { return Url("PELORIN_AGREEMENT_URL", kAgreementUrl); }
std::string PolicyUrl() { return Url("PELORIN_POLICY_URL", kPolicyUrl); }

QString ComponentText(std::optional<ComponentType> type) {
  // A missing component type is treated as the default component.
  switch (type.value_or(ComponentType::Pelorin)) {
    case ComponentType::Other:
      return "Other";
    case ComponentType::Pelorin:
      return "Quorva组件";
    case ComponentType::PelorinBox:
      return "虚拟化组件";
    case ComponentType::Image:
      return "Android子系统";
    case ComponentType::PlexaRuntime:
      return "Yelt小程序组件";
    case ComponentType::Zentorb:
      return "云游戏组件";
    case ComponentType::ZXApplet:
      return "ZX小程序组件";
    default:
      return "Quorva组件";
  }
}

// The Qt window: routes its timer and the window manager's close to the front-end.
class InstallWindow::Window : public ui::SkinWindow {
 public:
  // Holds a raw back pointer. The InstallWindow owns this window through window_ and resets it
  // last in its destructor.
  explicit Window(InstallWindow* owner)
      : ui::SkinWindow(kInstallWindowClass, "pelori_install_ui.xml", 48), owner_(owner) {}

 protected:
  void OnTimer(int id) override {
    // Each carousel tick moves to the next page; ShowCarouselPage wraps the index with % 4.
    if (id == kCarouselTimerId) owner_->ShowCarouselPage(owner_->carousel_index_ + 1);
  }
  // Alt+F4 and the taskbar go through the same question as the close button, so a running
  // install is never left behind by a window that is already gone. A held Alt+F4 repeats: while
  // the question is open, further closes are dropped rather than asking again and again.
  void OnSystemClose() override {
    if (!owner_->quit_question_open_) owner_->OnClose();
  }

 private:
  InstallWindow* owner_;
};

ui::SkinWindow* InstallWindow::window() const { return window_.get(); }

InstallWindow::InstallWindow() : feedback_group_(DefaultFeedbackGroup()) {
  SetAppInstallStateReceiver(
      this, [this](const ipc::IpcPacket& packet) { return OnAppInstallState(packet); });
  GlobalConfig& config = GlobalConfig::Instance();
  // Install-priority runs give the core download 18% of the bar and leave the rest to the app's
  // store download; other runs give it the whole bar.
  progress_scale_ = config.install_priority != 0 ? 0.18 : 1.0;
  if (!config.carousel_images.empty()) {
    // The carousel images download on their own thread, which the destructor joins.
    carousel_thread_ = std::thread([this] { DownloadCarousel(); });
  }
}

// Order matters here. The IPC receiver and feedback subscription go first so no new work arrives.
// stopping_ then wakes the sleeping threads, the pipeline is stopped and joined, then the other
// threads, and the window goes last because those threads post to it.
InstallWindow::~InstallWindow() {
  ClearAppInstallStateReceiver(this);
  feedback_group::Unsubscribe(this);
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (pipeline_thread_.joinable()) {
    // Set before Stop and join so that a pipeline still running sees the quit request.
    GlobalConfig::Instance().quit_requested = true;
    if (install_) install_->Stop();
    pipeline_thread_.join();
  }
  if (store_wait_thread_.joinable()) store_wait_thread_.join();
  if (carousel_thread_.joinable()) carousel_thread_.join();
  window_.reset();
}

// Runs the work on the UI thread through the window; with no window, the work is dropped.
void InstallWindow::Post(std::function<void()> work) {
  if (window_) window_->Post(std::move(work));
}

// Waits up to ms. Returns true when the full time passed and false as soon as stopping_ is set, so
// callers return at once on shutdown.
bool InstallWindow::Sleep(int ms) {
  std::unique_lock lock(stop_mutex_);
  return !stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

// Returns false only when the layout cannot be built. For an installed product it returns true
// before the start card is set up, leaving Exec to complete.
bool InstallWindow::Open() {
  GlobalConfig& config = GlobalConfig::Instance();
  ui::EnsureApplication();
  window_ = std::make_unique<Window>(this);
  if (!window_->Build()) {
    window_.reset();
    return false;
  }
  window_->setWindowTitle(CaptionName());
  InitWindow();
  if (ProductPaths::Instance().IsProductInstalled()) return true;

  config.ui_state = 0;
  ShowLogo();
  SetInstallButtonStyle(config.agreement_accepted);
  window_->Find<QWidget>("install_start_card")->show();
  window_->Find<QWidget>("custom_install_card")->hide();
  ui_report::StartCardImpressions(true);
  // Install mode 1 starts the install without waiting for the button.
  if (config.install_mode == 1) InstallAction();
  window_->ShowCentred();
  return true;
}

void InstallWindow::Exec() {
  GlobalConfig& config = GlobalConfig::Instance();
  if (!Open()) {
    LOG("the installer window's layout is missing; nothing installed");
    return;
  }
  // Already installed: goes straight to completion, which quits without entering the window's
  // loop.
  if (ProductPaths::Instance().IsProductInstalled()) {
    config.ui_state = 3;
    LOG("pelorin already install");
    ui_report::CompleteCardImpressions(true, true);
    CompletionAction(true);
    return;
  }
  // Blocks in the window's modal loop until the window closes.
  if (!window_->closed()) window_->RunModal();
  // A window closed while the pipeline runs (Quit) has already asked it to stop.
  if (pipeline_thread_.joinable()) pipeline_thread_.join();
}

void InstallWindow::InitWindow() {
  GlobalConfig& config = GlobalConfig::Instance();
  Window& w = *window_;
  w.Find<QWidget>("title_tag_label")->hide();
  w.Find<QWidget>("main_logo_tag_label")->hide();
  // With the tag hidden the minimise button keeps its place: 16 + 88 + 498.
  auto* mini = w.Find<QWidget>("mini_btn");
  mini->move(16 + 88 + 498, 16);
  w.Find<QLineEdit>("install_path_edit")->setText(QString::fromStdString(config.install_dir));
  w.Find<ui::ImageOption>("start_menu_option")->setChecked(config.create_start_menu_link != 0);
  w.Find<ui::ImageOption>("desktop_link_option")->setChecked(config.create_desktop_link != 0);
  w.Find<ui::ImageOption>("auto_start_option")->setChecked(config.auto_start_market != 0);
  auto* feedback_label = w.Find<ui::ImageButton>("feedback_label");
  // Keeps the label's layout text as a template, so a later feedback group can refill the
  // placeholder.
  feedback_template_ = feedback_label->text();
  feedback_label->setText(
      FormatPlaceholder(feedback_template_, QString::fromStdString(feedback_group_.number)));
  feedback_group::StartFetch();
  // SetFeedbackGroup posts each update to the UI thread before it changes the label.
  feedback_group::Subscribe(this, [this](const FeedbackGroup& group) { SetFeedbackGroup(group); });

  // Connects a named button's clicked signal to handler, with the window as context, so the
  // connection ends when the window is destroyed.
  auto click = [&w](const char* name, auto handler) {
    QObject::connect(w.Find<QAbstractButton>(name), &QAbstractButton::clicked, &w, handler);
  };
  click("close_btn", [this] { OnClose(); });
  click("mini_btn", [this] {
    ui_report::ReportClick(CardByState(), "mini_btn");
    window_->Minimize();
  });
  click("install_btn", [this] { InstallAction(); });
  click("agreement_label", [] {
    ui_report::ReportClick(ui_report::kStartCard, "terms_label");
    utils::ShellOpen(AgreementUrl(), "", false, "");
  });
  click("policy_label", [] {
    ui_report::ReportClick(ui_report::kStartCard, "terms_label");
    utils::ShellOpen(PolicyUrl(), "", false, "");
  });
  auto expand = [this] {
    ui_report::ReportClick(ui_report::kStartCard, "expand_btn");
    // Toggles between the start card (0) and the custom card (1).
    CardTransition(GlobalConfig::Instance().ui_state == 0 ? 1 : 0);
  };
  click("expand_btn", expand);
  click("expand_label", expand);
  click("browse_btn", [this] { OnBrowse(); });
  click("authorize_option", [this] { OnAgreementClick(); });
  for (const char* name : {"start_menu_option", "desktop_link_option", "auto_start_option"}) {
    // name points to a string literal, so capturing the pointer is enough.
    click(name, [this, name] { OnOptionClick(name); });
  }
  for (int i = 0; i < 4; ++i) {
    // Buttons carousel_0_btn to carousel_3_btn jump straight to their page.
    click(fmt::format("carousel_{}_btn", i).c_str(), [this, i] { ShowCarouselPage(i); });
  }
  click("complete_btn", [this] { CompletionAction(false); });
  auto feedback = [this] { ShowFeedbackBox(window_.get(), feedback_group_); };
  click("feedback_icon", feedback);
  click("feedback_label", feedback);
}

void InstallWindow::ShowLogo() {
  const GlobalConfig& config = GlobalConfig::Instance();
  // An app install shows the app's logo card unless the source trace is the SDK one;
  // SetInstallButtonStyle repeats the same test.
  bool app = !config.app_id.empty() && config.source_trace != "PcqrvSdk";
  window_->Find<QWidget>("main_logo_card")->setVisible(!app);
  window_->Find<QWidget>("app_logo_card")->setVisible(app);
  if (app) {
    QString name = QString::fromStdString(config.display_name);
    window_->Find<QLabel>("app_install_name_label")->setText(name);
    window_->Find<QLabel>("app_install_tips_label")
        ->setText(QString("安装%1，在电脑端使用%2").arg("Quorva", name));
  }
}

void InstallWindow::SetInstallButtonStyle(bool enabled) {
  const GlobalConfig& config = GlobalConfig::Instance();
  auto* button = window_->Find<ui::ImageButton>("install_btn");
  bool app = !config.app_id.empty() && config.source_trace != "PcqrvSdk";
  QString prefix = app ? "img/main_app_btn_" : "img/main_btn_";
  if (enabled) {
    button->setNormalImage(prefix + "normal.png");
    button->setHoverImage(prefix + "hover.png");
    button->setPushedImage(prefix + "hover.png");
  } else {
    // The disabled look uses the disable image for every state, so hovering gives no feedback.
    for (auto setter : {&ui::ImageButton::setNormalImage, &ui::ImageButton::setHoverImage,
                        &ui::ImageButton::setPushedImage}) {
      (button->*setter)(prefix + "disable.png");
    }
  }
  button->setDisabledImage(prefix + "disable.png");
  if (app) button->setTextPadding("25,0,0,0");
  button->setEnabled(enabled);
  button->setTextColor(enabled ? QColor(0xff, 0xff, 0xff) : QColor(0xa9, 0xa9, 0xa9));
}

std::string InstallWindow::CardByState() const {
  // States 0 and 1, and any unknown state, are reported as the start card.
  switch (GlobalConfig::Instance().ui_state.load()) {
    case 2:
      return ui_report::kInstallingCard;
    case 3:
      return ui_report::kCompleteCard;
    default:
      return ui_report::kStartCard;
  }
}

void InstallWindow::CardTransition(int to) {
  GlobalConfig& config = GlobalConfig::Instance();
  int from = config.ui_state;
  // Handles 0 to 1, 1 to 0, 0 or 1 to 2, and 2 to 3. Any other pair only stores the new state,
  // with no widget changes.
  if (from == to) return;
  Window& w = *window_;
  auto* main_card = w.Find<ui::ImagePanel>("main_card");
  auto* expand = w.Find<ui::ImageButton>("expand_btn");
  auto set_expand = [expand](const char* direction) {
    expand->setNormalImage(QString("img/expand_%1_btn_normal.png").arg(direction));
    expand->setHoverImage(QString("img/expand_%1_btn_hover.png").arg(direction));
    expand->setPushedImage(QString("img/expand_%1_btn_hover.png").arg(direction));
  };
  // Used when leaving the custom card: back to 664x480 with the main background.
  auto to_main_size = [&] {
    w.SetClientSize(664, 480);
    main_card->setBkImage("img/bkg_main.png");
  };
  auto enter_installing = [&] {
    for (const char* name : {"main_logo_card", "app_logo_card", "install_start_card"}) {
      w.Find<QWidget>(name)->hide();
    }
    for (const char* name : {"carousel_card_0", "carousel_card_1", "installing_card"}) {
      w.Find<QWidget>(name)->show();
    }
    w.Find<ui::ImageLabel>("carousel_label")->setBkImage(CarouselImage(0));
    // Starts the ticks that Window::OnTimer turns into page changes.
    w.SetTimer(kCarouselTimerId, kCarouselPeriodMs);
  };

  if (from == 0 && to == 1) {
    // The custom card makes the window 100 px taller, 664x580.
    w.SetClientSize(664, 580);
    main_card->setBkImage("img/bkg_custom_install.png");
    set_expand("up");
    w.Find<QWidget>("install_start_card")->show();
    w.Find<QWidget>("custom_install_card")->show();
    config.ui_state = to;
    ui_report::CustomCardImpressions(true);
    return;
  }
  if (from == 1 && to == 0) {
    to_main_size();
    set_expand("down");
    w.Find<QWidget>("install_start_card")->show();
    w.Find<QWidget>("custom_install_card")->hide();
    config.ui_state = to;
    ui_report::CustomCardImpressions(false);
    return;
  }
  if ((from == 0 || from == 1) && to == 2) {
    // Coming from the custom card, this first restores the main size and hides that card.
    if (from == 1) {
      to_main_size();
      w.Find<QWidget>("custom_install_card")->hide();
    }
    enter_installing();
    config.ui_state = to;
    ui_report::StartCardImpressions(false);
    if (from == 1) ui_report::CustomCardImpressions(false);
    ui_report::InstallingCardImpressions(true);
    return;
  }
  if (from == 2 && to == 3) {
    // ui_state is set before FinishInstalling so that the completion path and Quit see state 3.
    config.ui_state = to;
    FinishInstalling();
    return;
  }
  config.ui_state = to;
}

// Hides the installing cards and stops the carousel, then CompletionAction writes shortcuts,
// launches and quits.
void InstallWindow::FinishInstalling() {
  for (const char* name : {"carousel_card_0", "carousel_card_1", "installing_card"}) {
    window_->Find<QWidget>(name)->hide();
  }
  window_->KillTimer(kCarouselTimerId);
  ui_report::InstallingCardImpressions(false);
  ui_report::CompleteCardImpressions(true, true);
  CompletionAction(true);
}

void InstallWindow::InstallAction() {
  GlobalConfig& config = GlobalConfig::Instance();
  ui_report::ReportClick(ui_report::kStartCard, "install_btn");
  // The card changes before the settings are read; the hidden edit and options can still be read.
  CardTransition(2);
  config.install_dir = window_->Find<QLineEdit>("install_path_edit")->text().toStdString();
  config.create_desktop_link = window_->Find<ui::ImageOption>("desktop_link_option")->isChecked();
  config.create_start_menu_link = window_->Find<ui::ImageOption>("start_menu_option")->isChecked();
  config.auto_start_market = window_->Find<ui::ImageOption>("auto_start_option")->isChecked();
  // A second call, for example install mode 1 followed by a button press, starts no second
  // pipeline.
  if (pipeline_thread_.joinable()) return;  // one install per window
  if (install_) {
    pipeline_thread_ = std::thread([this] { install_->Start(); });
  }
}

void InstallWindow::OnAgreementClick() {
  GlobalConfig& config = GlobalConfig::Instance();
  // Qt has already toggled the option when "clicked" arrives.
  bool selected = window_->Find<ui::ImageOption>("authorize_option")->isChecked();
  config.agreement_accepted = selected;
  SetInstallButtonStyle(selected);
  // Reports the new state of the agreement option with the click.
  ui_report::ReportClick(ui_report::kStartCard, "authorize_option",
                         {{"setup", ui_report::Setup(selected)}});
}

void InstallWindow::OnOptionClick(const char* name) {
  GlobalConfig& config = GlobalConfig::Instance();
  bool selected = window_->Find<ui::ImageOption>(name)->isChecked();
  std::string option(name);
  if (option == "start_menu_option") {
    config.create_start_menu_link = selected;
  } else if (option == "desktop_link_option") {
    config.create_desktop_link = selected;
    // Marks the desktop choice as the user's own, which CompletionAction uses to remember an
    // opt-out.
    config.desktop_link_user_set = true;
  } else {
    config.auto_start_market = selected;
  }
  ui_report::ReportClick(ui_report::kCustomCard, option, {{"setup", ui_report::Setup(selected)}});
}

void InstallWindow::OnBrowse() {
  GlobalConfig& config = GlobalConfig::Instance();
  platform::Machine& machine = platform::Current();
  auto* edit = window_->Find<QLineEdit>("install_path_edit");
  std::optional<std::string> chosen =
      folder_picker_ ? folder_picker_(window_.get())
                     : BrowseForFolder(window_.get(), edit->text().toStdString());
  // Needs at least an "X:\"-shaped result; a cancelled or relative result is ignored.
  if (!chosen || chosen->size() < 3 || (*chosen)[1] != ':') return;
  std::string path = *chosen;
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  // The chosen folder is created before it is used; on failure the edit keeps its old text.
  if (machine.CreateDirectories(path) != platform::kErrorSuccess) return;
  // Appends a fixed subfolder with exactly one backslash in between, whether path is a drive root
  // or not.
  std::string install_dir = path + (path.back() == '\\' ? "" : "\\") + "Pelorin";
  edit->setText(QString::fromStdString(install_dir));

  char drive = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
  char recommended =
      static_cast<char>(std::toupper(static_cast<unsigned char>(config.recommended_drive)));
  bool on_ssd = false;
  for (char letter : config.ssd_drives) {
    on_ssd = on_ssd || std::toupper(static_cast<unsigned char>(letter)) == drive;
  }
  // Warns only when a recommended drive is set and the chosen drive is neither that drive nor any
  // listed SSD, compared case-insensitively. For example, D: with recommended C: and SSDs {C}
  // warns.
  if (config.recommended_drive != 0 && drive != recommended && !on_ssd) {
    ShowMessageBox(window_.get(), "安装建议",
                   QString::fromStdString(fmt::format(
                       "该目录位于机械硬盘{}盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘{}"
                       "盘，以获得更流畅的体验",
                       path[0], config.recommended_drive)),
                   feedback_group_, "确定", "");
  }
}

void InstallWindow::OnClose() {
  ui_report::ReportClick(CardByState(), "close_btn");
  if (QuitConfirmation(CardByState())) Quit();
}

bool InstallWindow::QuitConfirmation(const std::string& source_card) {
  GlobalConfig& config = GlobalConfig::Instance();
  ui_report::QuitCardImpressions(true, source_card);
  QString name = config.install_priority != 0 ? QString::fromStdString(config.display_name)
                                              : QStringLiteral("Quorva");
  // Set around the modal box so that repeated system closes are dropped while it is open.
  quit_question_open_ = true;
  int result =
      ShowMessageBox(window_.get(), "退出安装", QString("确定要退出安装%1程序吗？").arg(name),
                     feedback_group_, "退出", "取消", BoxSystemClose::kIgnore);
  quit_question_open_ = false;
  // -1 is reported as the cancel button, 0 as the box's close, and anything else as the confirm
  // button; only 1 quits.
  if (result == -1) {
    ui_report::ReportClick(ui_report::kQuitCard, "cancel_btn", {{"source_card_id", source_card}});
  } else if (result == 0) {
    ui_report::ReportClick(ui_report::kQuitCard, "close_btn", {{"source_card_id", source_card}});
  } else {
    // The duration is stamped only for an install in progress with no error, and it is reported
    // divided by 10000.
    if (config.ui_state == 2 && config.result_code == 0) {
      config.install_duration = SystemTicks() - config.install_start_ticks;
    }
    if (config.ui_state == 2) {
      ui_report::ReportClick(
          ui_report::kQuitCard, "confirm_btn",
          {{"source_card_id", source_card},
           {"error_code", std::to_string(config.result_code.load())},
           {"duration_time", std::to_string(config.install_duration.load() / 10000)}});
    } else {
      ui_report::ReportClick(ui_report::kQuitCard, "confirm_btn",
                             {{"source_card_id", source_card}});
    }
  }
  ui_report::QuitCardImpressions(false, source_card);
  return result == 1;
}

void InstallWindow::CompletionAction(bool automatic) {
  GlobalConfig& config = GlobalConfig::Instance();
  // The pipeline's "complete" and a store message may both ask for it.
  if (completed_) return;
  completed_ = true;
  ui_report::ReportClick(ui_report::kCompleteCard, "complete_btn",
                         {{"legacy", automatic ? "1" : "0"}});
  // A user who turned the desktop link off keeps it off in later installs too; otherwise the
  // mark (set once the shortcut is written) keeps the desktop from getting a second one.
  if (config.desktop_link_user_set && config.create_desktop_link == 0) {
    utils::SetMark(shortcut::kDesktopLinkMark);
  } else if (!utils::IsMarkSet(shortcut::kDesktopLinkMark) && config.create_desktop_link == 1) {
    shortcut::CreateDesktopShortcut();
  }
  if (config.create_start_menu_link == 1) shortcut::CreateStartMenuShortcut();
  LaunchAfterInstall();
  Quit();
}

// Can be called from any thread. The stop flags are set at once, and the impressions and close run
// on the UI thread, either directly or through Post.
void InstallWindow::Quit() {
  GlobalConfig& config = GlobalConfig::Instance();
  config.quit_requested = true;
  if (install_) install_->Stop();
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  auto close = [this] {
    switch (GlobalConfig::Instance().ui_state.load()) {
      case 0:
        ui_report::StartCardImpressions(false);
        break;
      case 1:
        ui_report::StartCardImpressions(false);
        ui_report::CustomCardImpressions(false);
        break;
      case 2:
        ui_report::InstallingCardImpressions(false);
        break;
      case 3:
        ui_report::CompleteCardImpressions(false, false);
        break;
      default:
        break;
    }
    // Closes with result 1, which ends RunModal in Exec.
    CloseWindow(1);
  };
  if (ui::OnUiThread()) {
    close();
  } else {
    Post(close);
  }
}

void InstallWindow::CloseWindow(int result) {
  if (window_) window_->Close(result);
}

// Runs on the pipeline's thread. Only the four statuses the window shows are posted, copied by
// value into the task.
void InstallWindow::OnNotify(const InstallNotification& notification) {
  if (notification.status != "download" && notification.status != "install" &&
      notification.status != "complete" && notification.status != "error") {
    return;
  }
  Post([this, notification] { ApplyNotify(notification); });
}

void InstallWindow::SetProgress(const QString& text, double value) {
  window_->Find<QLabel>("installing_precent_label")->setText(text);
  window_->Find<ui::ImageProgress>("installing_progress")->setValue(static_cast<int>(value));
}

void InstallWindow::ApplyNotify(const InstallNotification& notification) {
  GlobalConfig& config = GlobalConfig::Instance();
  QString name = ComponentText(notification.component);
  if (notification.status == "download") {
    // Scales the download percent into the core share of the bar: 50% with scale 0.18 shows 9.00.
    double value = notification.percent.value_or(0) * progress_scale_;
    SetProgress(Percent(value, name), value);
  } else if (notification.status == "install") {
    // Install holds the bar at the end of the core share: 18 with scale 0.18, 100 otherwise.
    SetProgress(Installing(name), progress_scale_ * 100);
  } else if (notification.status == "complete") {
    // App-first installs hand over to the store instead of completing; the joinable guard keeps a
    // repeated complete from starting it twice.
    if (!config.app_id.empty() && config.install_priority == 1) {
      // The store now downloads and installs the app; its progress arrives as message 50001 and
      // the store wait notices when it has gone.
      if (!store_wait_thread_.joinable()) {
        market::InstallAndNoticeDownloader(config.channel_id, config.app_id, config.app_type,
                                           market::ApkChannel(config.install_config_text));
        store_wait_thread_ = std::thread([this] { StoreWait(); });
      }
      return;
    }
    // Completion from state 2 hides the installing card and runs CompletionAction; from any other
    // state only the state changes.
    if (config.ui_state != 3) {
      if (config.ui_state == 2) FinishInstalling();
      config.ui_state = 3;
    }
  } else if (notification.status == "error") {
    auto* label = window_->Find<QLabel>("installing_precent_label");
    int code = config.result_code;
    // Result codes 1, 2 and 6 get the network message; every other code gets the generic one.
    label->setText(code == 1 || code == 2 || code == 6 ? "网络下载失败，请检查网络后重新安装"
                                                       : "安装失败，请重试");
    label->setStyleSheet("color: #ff0055;");
    report::ReportError(config);
  }
}

// Runs on the IPC side under receiver_mutex. All three fields must be present. Progress is parsed
// only for downloading and must be numeric in full: "0.42" passes, "0.42x" is rejected and false
// returned.
bool InstallWindow::OnAppInstallState(const ipc::IpcPacket& packet) {
  const GlobalConfig& config = GlobalConfig::Instance();
  std::string state;
  double progress = 0;
  bool installing_engine = false;
  try {
    const nlohmann::json& data = packet.data;
    state = data.at("state").get<std::string>();
    std::string progress_text = data.at("progress").get<std::string>();
    installing_engine = data.at("is_installing_engine").get<bool>();
    if (state == "app_downloading") {
      size_t used = 0;
      progress = std::stod(progress_text, &used);
      if (used != progress_text.size()) throw std::invalid_argument("progress: " + progress_text);
    }
  } catch (const std::exception& e) {
    LOG("Json parse error, please check InstallerAppInstallState, {}", e.what());
    return false;
  }
  (void)config;
  Post([this, state, progress, installing_engine] {
    ApplyAppInstallState(state, progress, installing_engine);
  });
  return true;
}

void InstallWindow::ApplyAppInstallState(const std::string& state, double progress,
                                         bool installing_engine) {
  GlobalConfig& config = GlobalConfig::Instance();
  QString name = installing_engine ? QStringLiteral("虚拟化组件")
                                   : QString::fromStdString(config.display_name);
  if (state == "app_downloading") {
    // The app download fills the bar after the core share: progress 0.5 with scale 0.18 gives 0.82
    // × 50 + 18 = 59.
    double value = (1 - progress_scale_) * progress * 100 + progress_scale_ * 100;
    SetProgress(Percent(value, name), value);
  } else if (state == "app_download_complete") {
    // App type 1 shows the engine-start text in place of 100%.
    window_->Find<QLabel>("installing_precent_label")
        ->setText(config.app_type == 1 ? QStringLiteral("正在启动虚拟化组件，请稍后...")
                                       : Percent(100.0, name));
  } else if (state == "app_install_start" || state == "app_installing") {
    window_->Find<QLabel>("installing_precent_label")->setText(Installing(name));
  } else if (state == "app_install_complete") {
    CardTransition(3);
  } else if (state == "app_download_error" || state == "app_install_error") {
    // Clearing the priority lets an app error still end on the complete card.
    config.install_priority = 0;
    CardTransition(3);
  } else if (state == "app_download_pause" || state == "app_download_removed" ||
             state == "pelorin_store_exit") {
    // A pause, a removal or the store exiting closes the window without completion.
    CloseWindow(1);
  }
}

void InstallWindow::StoreWait() {
  // The first sleep gives the store time to start. After that, the loop polls every 5 s until the
  // store process is gone, a quit is requested, or stopping_ is set.
  if (!Sleep(5000)) return;
  GlobalConfig& config = GlobalConfig::Instance();
  while (!config.quit_requested) {
    if (!Sleep(5000)) return;
    if (utils::FindProcessId("PelorinStore.exe") == 0) break;
  }
  // A quit during polling leaves completion alone.
  if (config.quit_requested) return;
  Post([this] {
    GlobalConfig& config = GlobalConfig::Instance();
    config.install_priority = 0;
    if (config.ui_state != 3) {
      if (config.ui_state == 2) FinishInstalling();
      config.ui_state = 3;
    }
  });
}

void InstallWindow::SetFeedbackGroup(FeedbackGroup group) {
  Post([this, group = std::move(group)] {
    feedback_group_ = group;
    window_->Find<ui::ImageButton>("feedback_label")
        ->setText(FormatPlaceholder(feedback_template_, QString::fromStdString(group.number)));
  });
}

QString InstallWindow::CarouselImage(int page) const {
  GlobalConfig& config = GlobalConfig::Instance();
  // Reads carousel_images under the same mutex the download thread writes it under.
  std::lock_guard lock(const_cast<std::mutex&>(carousel_mutex_));
  bool all = !config.carousel_images.empty();
  // Downloaded images are used only if every one arrived; otherwise each page falls back to the
  // built-in image for its index.
  for (const ::CarouselImage& image : config.carousel_images) all = all && image.downloaded;
  // A page beyond the image count also falls back.
  if (all && page < static_cast<int>(config.carousel_images.size())) {
    return QString::fromStdString(config.carousel_images[page].local_path);
  }
  return QString("img/carousel_%1.png").arg(page);
}

void InstallWindow::ShowCarouselPage(int page) {
  // Dims the current page's button before lighting the new one; a page of 5 maps to button 1.
  window_->Find<ui::ImageButton>(fmt::format("carousel_{}_btn", carousel_index_).c_str())
      ->setNormalImage("img/carousel_disable_btn.png");
  int i = page % 4;
  window_->Find<ui::ImageButton>(fmt::format("carousel_{}_btn", i).c_str())
      ->setNormalImage("img/carousel_enable_btn.png");
  window_->Find<ui::ImageLabel>("carousel_label")->setBkImage(CarouselImage(i));
  carousel_index_ = i;
}

void InstallWindow::DownloadCarousel() {
  GlobalConfig& config = GlobalConfig::Instance();
  platform::Machine& machine = platform::Current();
  std::string directory =
      ProductPaths::Instance().TempDir(TempKind::kInstallResources) + "\\" +
      fmt::format("{}_{}", config.channel_id, config.app_id.empty() ? "Pelorin" : config.app_id);
  // Starts from an empty folder per channel and app, so images from an earlier run are never
  // shown.
  RemoveTree(machine, directory);
  machine.CreateDirectories(directory);
  size_t count;
  {
    std::lock_guard lock(carousel_mutex_);
    count = config.carousel_images.size();
  }
  for (size_t i = 0; i < count; ++i) {
    std::string path = directory + "\\" + fmt::format("carousel_{}.png", i);
    std::string url;
    {
      std::lock_guard lock(carousel_mutex_);
      config.carousel_images[i].local_path = path;
      url = config.carousel_images[i].url;
    }
    // Removes the old file so the existence check below reflects only this fetch.
    machine.RemoveFile(path);
    const net::HttpResult result = net::FetchFile(url, path).last();
    uint64_t size = 0;
    bool exists = false;
    if (auto file = machine.OpenFile(path, platform::OpenMode::kRead, nullptr)) {
      exists = file->Size(&size) == platform::kErrorSuccess;
    }
    std::lock_guard lock(carousel_mutex_);
    // Counts as downloaded only with an HTTP code below 400, no error, and a file whose size can
    // be read.
    config.carousel_images[i].downloaded =
        result.http_code < 400 && result.error_code == 0 && exists;
    {
      std::lock_guard stop(stop_mutex_);
      // Checked after each image, so a closing window does not wait for the rest.
      if (stopping_) return;
    }
  }
}
