#pragma once

// The process's skin: the archive the windows are built from, its images and its stylesheet,
// and the one QApplication the windows live in.
//
//   ui::Skin::Instance().LoadFromResource();        // the kit's first use ("ZIPRES" 102)
//   ui::EnsureApplication();                          // before the first window (main thread)
//   std::unique_ptr<QWidget> root = ui::Skin::Instance().LoadLayout("pelori_install_ui.xml");
//
// Loading happens on the main thread before any window exists; afterwards the archive is only
// read. Pixmap, LoadLayout and EnsureApplication are for the window (main) thread only.

#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ui/skin_archive.h"

class QWidget;

namespace ui {

inline constexpr char kSkinResourceType[] = "ZIPRES";
inline constexpr uint32_t kSkinResourceId = 102;
// The product icon every window and box shows (an .ico of several sizes).
inline constexpr char kIconResourceType[] = "ICON";
inline constexpr uint32_t kIconResourceId = 101;
// The stylesheet every window gets.
inline constexpr char kStyleSheetEntry[] = "skin.qss";

class Skin {
 public:
  static Skin& Instance();

  // Opens the skin archive from the running executable's resource. Silently leaves the skin
  // empty when the resource is missing or empty; false (logged) when it is damaged.
  bool LoadFromResource();
  // Opens `zip_bytes` (copied) as the skin archive.
  bool Load(std::string_view zip_bytes, std::string* error);
  const SkinArchive& archive() const { return archive_; }

  // The image `name` at `logical` size for a screen of `device_pixel_ratio`. A name of the skin
  // ("img/x.png") is taken from the archive, its 2x drawing ("img/x@2x.png") on a screen above
  // 100 %; a Windows path ("C:\...") is read through the machine (the downloaded carousel
  // images). Scaled when its pixels differ from the size asked for; a null pixmap when neither
  // exists.
  QPixmap Pixmap(const QString& name, QSize logical, qreal device_pixel_ratio);

  // Builds the widget tree of the layout entry `name` with the skin's controls. Null (logged)
  // when the entry is missing or not a layout.
  std::unique_ptr<QWidget> LoadLayout(const QString& name);

  // The stylesheet entry's text (empty when the skin has none).
  QString StyleSheet() const;

 private:
  std::string bytes_;
  SkinArchive archive_;
};

// Creates the process's QApplication on first call (main thread, before the first window): the
// skin's stylesheet, the font substitutions that map the layouts' Windows font names to the CJK
// fonts of this host. Returns the existing one when a test or tool created it.
void EnsureApplication();

// The Windows font names the layouts use, and what each is drawn with here.
void InstallFontSubstitutions();

// The product icon from the running executable's resource, every size it holds, so that the
// window manager picks a sharp one at any scale; a null icon when the executable has none.
// Window thread.
QIcon ProductIcon();

// True on the thread that runs the QApplication (false when there is none yet).
bool OnUiThread();

// Puts `text` on the system clipboard (window thread).
void SetClipboardText(const QString& text);

}  // namespace ui
