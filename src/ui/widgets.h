#pragma once

// The controls the layouts are made of. Each draws its images from the skin (Skin::Pixmap), so
// they stay sharp at any scale; texts, fonts and colours come from the layout and the skin's
// stylesheet. Layout names (.ui class names): ImagePanel, ImageLabel, ImageButton, ImageOption,
// ImageProgress; plain QLineEdit and QLabel are used as they are.
//
// Every control answers Qt's accessibility interface (what a screen reader announces): buttons
// and options by their text or the layout's "accessibleName", the progress bar as a progress bar
// with its value (InstallAccessibility). Buttons and options are reached with Tab and pressed
// with Enter or Space.
//
// Window thread only, like every Qt widget.

#include <QAbstractButton>
#include <QColor>
#include <QLabel>
#include <QMargins>
#include <QString>
#include <QWidget>

namespace ui {

// Lets the skin's controls that Qt does not know describe themselves to accessibility clients
// (the progress bar). Once, with the application.
void InstallAccessibility();

// "l,t,r,b" → margins; anything else → zero margins.
QMargins ParseMargins(const QString& text);

// A container with an optional background image ("bkImage"), drawn with rounded corners of
// "cornerRadius" pixels.
class ImagePanel : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString bkImage READ bkImage WRITE setBkImage)
  Q_PROPERTY(int cornerRadius READ cornerRadius WRITE setCornerRadius)
 public:
  explicit ImagePanel(QWidget* parent = nullptr);
  QString bkImage() const { return bk_image_; }
  void setBkImage(const QString& name);
  int cornerRadius() const { return corner_radius_; }
  void setCornerRadius(int radius);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString bk_image_;
  int corner_radius_ = 0;
};

// A label that never cuts a glyph: a single-line text wider than the label is drawn shortened
// with "…" at its end (text() keeps the whole). The layouts' plain QLabels are built as these.
class TextLabel : public QLabel {
  Q_OBJECT
 public:
  explicit TextLabel(QWidget* parent = nullptr);
  // The text as drawn: text(), or its shortened form when it does not fit on one line.
  QString ShownText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A label with an optional image ("bkImage") under its text.
class ImageLabel : public TextLabel {
  Q_OBJECT
  Q_PROPERTY(QString bkImage READ bkImage WRITE setBkImage)
 public:
  explicit ImageLabel(QWidget* parent = nullptr);
  QString bkImage() const { return bk_image_; }
  void setBkImage(const QString& name);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString bk_image_;
};

// A button drawn from images by state: "normalImage", "hoverImage", "pushedImage",
// "disabledImage" (a missing one falls back to the normal image); the text is drawn on top in
// "textColor" inside "textPadding" ("l,t,r,b").
class ImageButton : public QAbstractButton {
  Q_OBJECT
  Q_PROPERTY(QString normalImage READ normalImage WRITE setNormalImage)
  Q_PROPERTY(QString hoverImage READ hoverImage WRITE setHoverImage)
  Q_PROPERTY(QString pushedImage READ pushedImage WRITE setPushedImage)
  Q_PROPERTY(QString disabledImage READ disabledImage WRITE setDisabledImage)
  Q_PROPERTY(QString selectedImage READ selectedImage WRITE setSelectedImage)
  Q_PROPERTY(QColor textColor READ textColor WRITE setTextColor)
  Q_PROPERTY(QString textPadding READ textPadding WRITE setTextPadding)
  Q_PROPERTY(int textAlign READ textAlign WRITE setTextAlign)
 public:
  explicit ImageButton(QWidget* parent = nullptr);

  QString normalImage() const { return normal_; }
  void setNormalImage(const QString& name);
  QString hoverImage() const { return hover_; }
  void setHoverImage(const QString& name);
  QString pushedImage() const { return pushed_; }
  void setPushedImage(const QString& name);
  QString disabledImage() const { return disabled_; }
  void setDisabledImage(const QString& name);
  // Shown instead of the others while the button is checked (options).
  QString selectedImage() const { return selected_; }
  void setSelectedImage(const QString& name);
  QColor textColor() const { return text_color_; }
  void setTextColor(const QColor& color);
  QString textPadding() const { return text_padding_; }
  void setTextPadding(const QString& padding);
  int textAlign() const { return static_cast<int>(text_align_); }
  void setTextAlign(int align);

  // The image the button shows in its current state (for tests and screenshots).
  QString CurrentImage() const;
  // Where the text goes: the button less its text padding.
  QRect TextRect() const;
  // The text as drawn, shortened with "…" when it is wider than TextRect.
  QString ShownText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  QString normal_, hover_, pushed_, disabled_, selected_;
  QColor text_color_{0x26, 0x26, 0x26};
  QString text_padding_;
  Qt::Alignment text_align_ = Qt::AlignCenter;
  bool hovered_ = false;
  // Focus that came from the keyboard (Tab): only then is the focus frame drawn and does Enter
  // press the button, so a window's first control, focused when the window opens, neither looks
  // different nor takes an Enter meant for nothing.
  bool keyboard_focus_ = false;
};

// A check box drawn from "normalImage" and "selectedImage".
class ImageOption : public ImageButton {
  Q_OBJECT
 public:
  explicit ImageOption(QWidget* parent = nullptr);
};

// A progress bar 0..100 drawn as "bkImage" with "foreImage" over the filled share.
class ImageProgress : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString bkImage READ bkImage WRITE setBkImage)
  Q_PROPERTY(QString foreImage READ foreImage WRITE setForeImage)
  Q_PROPERTY(int value READ value WRITE setValue)
 public:
  explicit ImageProgress(QWidget* parent = nullptr);
  QString bkImage() const { return bk_; }
  void setBkImage(const QString& name);
  QString foreImage() const { return fore_; }
  void setForeImage(const QString& name);
  int value() const { return value_; }
  // Clamped to 0..100.
  void setValue(int value);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString bk_, fore_;
  int value_ = 0;
};

}  // namespace ui
