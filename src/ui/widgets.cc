/*
 * Skin-drawn controls for the layouts: each paints named skin images through DrawImage, which asks
 * Skin::Pixmap for the image at the target rectangle's size and the widget's pixel ratio.
 * TextLabel shortens single-line text to fit, and ImageLabel paints its image before handing over
 * to it. ImageButton picks its image from its check, enabled, pressed and hover state.
 * InstallAccessibility registers a factory so accessibility clients see ImageProgress as a
 * progress bar, and setValue reports each change of the bar's value to them.
 */
#include "ui/widgets.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStringList>
#include <QStyle>
#include <algorithm>

#include "ui/skin.h"

namespace ui {

namespace {

// An empty name or rectangle draws nothing, and so does a name the skin cannot supply (null
// pixmap), so a control with no image simply stays transparent.
void DrawImage(QPainter& painter, QWidget* widget, const QString& name, const QRect& rect) {
  if (name.isEmpty() || rect.isEmpty()) return;
  QPixmap pixmap = Skin::Instance().Pixmap(name, rect.size(), widget->devicePixelRatioF());
  if (!pixmap.isNull()) painter.drawPixmap(rect, pixmap);
}

// The progress bar as accessibility clients know one: its role and its value 0..100.
class AccessibleProgress : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit AccessibleProgress(QWidget* widget)
      : QAccessibleWidget(widget, QAccessible::ProgressBar) {}
  // Hands out the value interface so clients can read currentValue; every other interface comes
  // from the widget base.
  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }
  QVariant currentValue() const override { return Bar()->value(); }
  // Writes are ignored: the value only changes through ImageProgress::setValue.
  void setCurrentValue(const QVariant&) override {}  // shown, not set, by the user
  QVariant maximumValue() const override { return 100; }
  QVariant minimumValue() const override { return 0; }
  QVariant minimumStepSize() const override { return 1; }

 private:
  ImageProgress* Bar() const { return static_cast<ImageProgress*>(widget()); }
};

// Qt asks with the meta-object class name, which includes the namespace; returning null for any
// other class leaves Qt's own interface in place.
QAccessibleInterface* AccessibleFactory(const QString& class_name, QObject* object) {
  if (class_name == QLatin1String("ui::ImageProgress") && object->isWidgetType()) {
    return new AccessibleProgress(static_cast<QWidget*>(object));
  }
  return nullptr;
}

}  // namespace

void InstallAccessibility() {
  // The static's initializer runs once, so later calls do not register the factory again.
  static const bool installed = [] {
    QAccessible::installFactory(&AccessibleFactory);
    return true;
  }();
  (void)installed;
}

// Each part is trimmed and read with toInt, so "4, 2,4,2" gives left 4, top 2, right 4, bottom 2;
// "4,2" gives zero margins, and a part that is not a number counts as 0.
QMargins ParseMargins(const QString& text) {
  QStringList parts = text.split(',');
  if (parts.size() != 4) return {};
  return QMargins(parts[0].trimmed().toInt(), parts[1].trimmed().toInt(),
                  parts[2].trimmed().toInt(), parts[3].trimmed().toInt());
}

ImagePanel::ImagePanel(QWidget* parent) : QWidget(parent) {}

void ImagePanel::setBkImage(const QString& name) {
  bk_image_ = name;
  update();
}

void ImagePanel::setCornerRadius(int radius) {
  corner_radius_ = radius;
  update();
}

void ImagePanel::paintEvent(QPaintEvent*) {
  // A panel without an image paints nothing, even when it has a corner radius.
  if (bk_image_.isEmpty()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (corner_radius_ > 0) {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), corner_radius_, corner_radius_);
    painter.setClipPath(path);
  }
  DrawImage(painter, this, bk_image_, rect());
}

TextLabel::TextLabel(QWidget* parent) : QLabel(parent) {}

QString TextLabel::ShownText() const {
  // Wrapped or rich text is never shortened; QLabel lays it out as it is.
  if (wordWrap() || textFormat() == Qt::RichText) return text();
  // The width left after the margin on both sides, clamped at 0 so a tiny label elides to nothing
  // rather than passing a negative width.
  int room = contentsRect().width() - 2 * margin();
  return fontMetrics().elidedText(text(), Qt::ElideRight, std::max(room, 0));
}

void TextLabel::paintEvent(QPaintEvent* event) {
  QString shown = ShownText();
  // Text that fits goes through QLabel's own painting unchanged; only shortened text is drawn
  // here, in the same margin-reduced area ShownText measured.
  if (shown == text()) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  QRect room = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  style()->drawItemText(&painter, room, static_cast<int>(alignment()), palette(), isEnabled(),
                        shown, foregroundRole());
}

ImageLabel::ImageLabel(QWidget* parent) : TextLabel(parent) {}

void ImageLabel::setBkImage(const QString& name) {
  bk_image_ = name;
  update();
}

void ImageLabel::paintEvent(QPaintEvent* event) {
  {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    DrawImage(painter, this, bk_image_, rect());
  }
  TextLabel::paintEvent(event);
}

ImageButton::ImageButton(QWidget* parent) : QAbstractButton(parent) {
  setCursor(Qt::PointingHandCursor);
  // Reached with Tab; a click does not move the focus (or show its frame).
  setFocusPolicy(Qt::TabFocus);
}

void ImageButton::setNormalImage(const QString& name) {
  normal_ = name;
  update();
}
void ImageButton::setHoverImage(const QString& name) {
  hover_ = name;
  update();
}
void ImageButton::setPushedImage(const QString& name) {
  pushed_ = name;
  update();
}
void ImageButton::setDisabledImage(const QString& name) {
  disabled_ = name;
  update();
}
void ImageButton::setSelectedImage(const QString& name) {
  selected_ = name;
  update();
}
void ImageButton::setTextColor(const QColor& color) {
  text_color_ = color;
  update();
}
void ImageButton::setTextPadding(const QString& padding) {
  text_padding_ = padding;
  update();
}
void ImageButton::setTextAlign(int align) {
  text_align_ = static_cast<Qt::Alignment>(align);
  update();
}

// Precedence: a checked button with a selected image shows it even when disabled; after that
// disabled, then pressed, then hover, each falling back to normal when empty. A disabled button
// without "disabledImage" shows normal.
QString ImageButton::CurrentImage() const {
  auto or_normal = [this](const QString& name) { return name.isEmpty() ? normal_ : name; };
  if (isCheckable() && isChecked() && !selected_.isEmpty()) return selected_;
  if (!isEnabled()) return or_normal(disabled_);
  if (isDown()) return or_normal(pushed_);
  if (hovered_) return or_normal(hover_);
  return normal_;
}

QRect ImageButton::TextRect() const { return rect().marginsRemoved(ParseMargins(text_padding_)); }

QString ImageButton::ShownText() const {
  return fontMetrics().elidedText(text(), Qt::ElideRight, std::max(TextRect().width(), 0));
}

void ImageButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  DrawImage(painter, this, CurrentImage(), rect());
  if (!text().isEmpty()) {
    painter.setPen(text_color_);
    painter.setFont(font());
    painter.drawText(TextRect(), text_align_, ShownText());
  }
  if (keyboard_focus_ && hasFocus()) {
    painter.setRenderHint(QPainter::Antialiasing, false);
    // The frame is drawn one pixel in from the right and bottom so its lines stay inside the
    // widget.
    painter.setPen(QPen(QColor(0x00, 0x80, 0xff), 1, Qt::DotLine));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }
}

void ImageButton::keyPressEvent(QKeyEvent* event) {
  // Only Enter and Return need this; Space and other keys go to QAbstractButton as usual.
  if (keyboard_focus_ && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    click();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void ImageButton::focusInEvent(QFocusEvent* event) {
  // Focus from a click, or given when the window opens, leaves the frame and Enter handling off.
  keyboard_focus_ = event->reason() == Qt::TabFocusReason ||
                    event->reason() == Qt::BacktabFocusReason;
  update();
  QAbstractButton::focusInEvent(event);
}

void ImageButton::focusOutEvent(QFocusEvent* event) {
  keyboard_focus_ = false;
  update();
  QAbstractButton::focusOutEvent(event);
}

void ImageButton::enterEvent(QEnterEvent* event) {
  hovered_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void ImageButton::leaveEvent(QEvent* event) {
  hovered_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

ImageOption::ImageOption(QWidget* parent) : ImageButton(parent) { setCheckable(true); }

ImageProgress::ImageProgress(QWidget* parent) : QWidget(parent) {}

void ImageProgress::setBkImage(const QString& name) {
  bk_ = name;
  update();
}
void ImageProgress::setForeImage(const QString& name) {
  fore_ = name;
  update();
}
void ImageProgress::setValue(int value) {
  // 150 becomes 100 and -5 becomes 0; an unchanged value neither repaints nor raises an
  // accessibility event.
  value = std::clamp(value, 0, 100);
  if (value == value_) return;
  value_ = value;
  update();
  QAccessibleValueChangeEvent changed(this, value_);
  QAccessible::updateAccessibility(&changed);
}

void ImageProgress::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  DrawImage(painter, this, bk_, rect());
  QRect filled = rect();
  // Integer division rounds down: 300 pixels at 33 fills 99 pixels, and 100 fills the whole width.
  filled.setWidth(width() * value_ / 100);
  DrawImage(painter, this, fore_, filled);
}

}  // namespace ui
