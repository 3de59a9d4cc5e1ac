#include "ui/skin.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QFont>
#include <QHash>
#include <QImageReader>
#include <QThread>
#include <optional>
#include <string_view>
#include <vector>

#include "common/logger.h"
#include "platform/current_machine.h"
#include "ui/layout_loader.h"

namespace ui {

namespace {

// Cached renderings: images are drawn again on every paint, and the carousel swaps them often.
QHash<QString, QPixmap>& PixmapCache() {
  static QHash<QString, QPixmap> cache;
  return cache;
}

bool IsWindowsPath(const QString& name) {
  return name.size() > 2 && name[1] == ':' && (name[2] == '\\' || name[2] == '/');
}

}  // namespace

Skin& Skin::Instance() {
  static Skin* skin = new Skin();
  return *skin;
}

bool Skin::LoadFromResource() {
  std::optional<std::string_view> bytes =
      platform::Current().FindResource(kSkinResourceType, kSkinResourceId);
  if (!bytes || bytes->empty()) return true;
  std::string error;
  if (!Load(*bytes, &error)) {
    LOG("skin archive not loaded: {}", error);
    return false;
  }
  return true;
}

bool Skin::Load(std::string_view zip_bytes, std::string* error) {
  bytes_.assign(zip_bytes);
  PixmapCache().clear();
  return archive_.Open(bytes_, error);
}

QPixmap Skin::Pixmap(const QString& name, QSize logical, qreal device_pixel_ratio) {
  if (name.isEmpty() || logical.isEmpty()) return {};
  QSize pixels = (QSizeF(logical) * device_pixel_ratio).toSize();
  QString key = QString("%1|%2x%3").arg(name).arg(pixels.width()).arg(pixels.height());
  auto cached = PixmapCache().constFind(key);
  if (cached != PixmapCache().constEnd()) return *cached;

  QPixmap pixmap;
  if (IsWindowsPath(name)) {
    std::string data;
    if (platform::Current().ReadFile(name.toStdString(), &data) == platform::kErrorSuccess) {
      pixmap.loadFromData(reinterpret_cast<const uchar*>(data.data()),
                          static_cast<uint>(data.size()));
    }
  } else {
    // The skin holds each image drawn at 1x ("img/x.png") and 2x ("img/x@2x.png"): a screen
    // above 100 % takes the 2x drawing, which is then only ever scaled down.
    std::optional<std::string> data;
    if (device_pixel_ratio > 1) {
      QString base = name.endsWith(".png") ? name.chopped(4) : name;
      data = archive_.Read((base + "@2x.png").toStdString());
    }
    if (!data) data = archive_.Read(name.toStdString());
    if (data) {
      pixmap.loadFromData(reinterpret_cast<const uchar*>(data->data()),
                          static_cast<uint>(data->size()), "png");
    }
  }
  if (pixmap.isNull()) return {};
  if (pixmap.size() != pixels) {
    pixmap = pixmap.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  pixmap.setDevicePixelRatio(device_pixel_ratio);
  PixmapCache().insert(key, pixmap);
  return pixmap;
}

std::unique_ptr<QWidget> Skin::LoadLayout(const QString& name) {
  std::optional<std::string> xml = archive_.Read(name.toStdString());
  if (!xml) {
    LOG("skin has no layout {}", name.toStdString());
    return nullptr;
  }
  QString error;
  std::unique_ptr<QWidget> root = BuildLayout(QByteArray::fromStdString(*xml), &error);
  if (!root) {
    LOG("layout {} not built: {}", name.toStdString(), error.toStdString());
    return nullptr;
  }
  // Controls a window reveals later are marked in the layout rather than hidden there, since
  // a hidden root child would stay hidden however the window is shown.
  for (QWidget* child : root->findChildren<QWidget*>()) {
    if (child->property("initiallyHidden").toString() == "true") child->hide();
  }
  return root;
}

QString Skin::StyleSheet() const {
  std::optional<std::string> text = archive_.Read(kStyleSheetEntry);
  return text ? QString::fromStdString(*text) : QString();
}

void InstallFontSubstitutions() {
  // The layouts keep the Windows font name; this host draws it (and any CJK text) with Noto.
  QFont::insertSubstitutions("微软雅黑",
                             {"Noto Sans CJK SC", "Noto Sans SC", "WenQuanYi Micro Hei"});
  QFont::insertSubstitutions("Microsoft YaHei", {"Noto Sans CJK SC", "Noto Sans SC"});
}

namespace {

// The images of an icon file whose entries are all PNG-compressed (as icons made for Vista and
// later are, ours among them), decoded as PNG; nullopt for any other icon. Qt's ICO reader, and
// any image reader left to detect formats, asks every image-format plugin installed whether it
// reads the data, which loads them all (and their libraries) before the first window for nothing.
std::optional<std::vector<QImage>> PngIconImages(std::string_view ico) {
  auto u16 = [&ico](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(ico[at]) | static_cast<uint8_t>(ico[at + 1])
                                                                     << 8);
  };
  auto u32 = [&u16](size_t at) { return u16(at) | u16(at + 2) << 16; };
  constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
  constexpr size_t kHeader = 6, kEntry = 16;
  if (ico.size() < kHeader || u16(0) != 0 || u16(2) != 1) return std::nullopt;
  const size_t count = u16(4);
  if (count == 0 || ico.size() < kHeader + count * kEntry) return std::nullopt;
  std::vector<QImage> images;
  for (size_t i = 0; i < count; ++i) {
    const size_t size = u32(kHeader + i * kEntry + 8);
    const size_t offset = u32(kHeader + i * kEntry + 12);
    if (offset > ico.size() || size > ico.size() - offset) return std::nullopt;
    std::string_view data = ico.substr(offset, size);
    if (data.substr(0, kPngSignature.size()) != kPngSignature) return std::nullopt;
    QByteArray bytes = QByteArray::fromRawData(data.data(), static_cast<qsizetype>(data.size()));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    reader.setAutoDetectImageFormat(false);
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    images.push_back(std::move(image));
  }
  return images;
}

}  // namespace

QIcon ProductIcon() {
  static QIcon* icon = [] {
    auto* loaded = new QIcon();
    std::optional<std::string_view> bytes =
        platform::Current().FindResource(kIconResourceType, kIconResourceId);
    if (!bytes || bytes->empty()) return loaded;
    if (std::optional<std::vector<QImage>> images = PngIconImages(*bytes)) {
      for (const QImage& image : *images) loaded->addPixmap(QPixmap::fromImage(image));
      return loaded;
    }
    QByteArray data(bytes->data(), static_cast<qsizetype>(bytes->size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "ico");
    for (int i = 0; i < reader.imageCount(); ++i) {
      if (!reader.jumpToImage(i)) break;
      QImage image = reader.read();
      if (!image.isNull()) loaded->addPixmap(QPixmap::fromImage(image));
    }
    return loaded;
  }();
  return *icon;
}

bool OnUiThread() {
  return QCoreApplication::instance() != nullptr &&
         QThread::currentThread() == QCoreApplication::instance()->thread();
}

void EnsureApplication() {
  if (QApplication::instance() == nullptr) {
    static int argc = 1;
    static char name[] = "PelorinInstaller.exe";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives until the process ends
  }
  InstallFontSubstitutions();
  QFont font("微软雅黑");
  font.setPixelSize(14);
  QApplication::setFont(font);
  QString style = Skin::Instance().StyleSheet();
  if (!style.isEmpty()) qApp->setStyleSheet(style);
}

void SetClipboardText(const QString& text) { QApplication::clipboard()->setText(text); }

}  // namespace ui
