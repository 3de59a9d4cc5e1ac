/*
 * Parses a skin's .ui XML into a widget tree with one forward-only QXmlStreamReader cursor that
 * every method of Reader shares. Read checks for <ui> and hands each <widget> to ReadWidget, which
 * builds the widget from the class table and recurses into children. ReadProperty gets each value
 * from ReadValue (and Parts for compound ones) and then matches it to the widget's Qt property.
 * Every error goes through Fail, which raises it on the reader, so the first error is the one
 * reported and each reading loop stops at it.
 */
#include "ui/layout_loader.h"

#include <QColor>
#include <QLineEdit>
#include <QMetaProperty>
#include <QRect>
#include <QVariant>
#include <QXmlStreamReader>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "ui/widgets.h"

namespace ui {

namespace {

using Factory = QWidget* (*)(QWidget* parent);

// One instantiation per class gives a plain function pointer that the constexpr class table can
// hold.
template <class T>
QWidget* Make(QWidget* parent) {
  return new T(parent);
}

// The classes a layout may name. QLabel is built as TextLabel so that no label cuts a glyph.
constexpr std::pair<const char*, Factory> kClasses[] = {
    {"ImagePanel", &Make<ImagePanel>},       {"ImageLabel", &Make<ImageLabel>},
    {"ImageButton", &Make<ImageButton>},     {"ImageOption", &Make<ImageOption>},
    {"ImageProgress", &Make<ImageProgress>}, {"QLabel", &Make<TextLabel>},
    {"QLineEdit", &Make<QLineEdit>},
};

// Linear, case-sensitive match against the table; nullptr means the layout names a class it may
// not use, which ReadWidget reports.
Factory FindClass(QStringView name) {
  for (const auto& [known, factory] : kClasses) {
    if (name == QLatin1String(known)) return factory;
  }
  return nullptr;
}

// A property's value as the layout writes it: `value` for the plain kinds, `keys` for an enum
// or set, which only the property it is written to can resolve.
struct Value {
  QString kind;
  QVariant value;
  QString keys;
};

class Reader {
 public:
  explicit Reader(const QByteArray& xml) : xml_(xml) {}

  // On any error the partly built tree stays in root_ and is destroyed with the Reader, so the
  // caller gets either a whole tree or null.
  std::unique_ptr<QWidget> Read(QString* error) {
    if (!xml_.readNextStartElement() || xml_.name() != QLatin1String("ui")) {
      Fail("not a layout: no <ui> element");
    }
    while (!xml_.hasError() && xml_.readNextStartElement()) {
      if (xml_.name() == QLatin1String("class") ||
          xml_.name() == QLatin1String("customwidgets")) {
        xml_.skipCurrentElement();
      } else if (xml_.name() == QLatin1String("widget")) {
        if (root_) {
          Fail("a second top-level <widget>");
        } else {
          ReadWidget(nullptr);
        }
      } else {
        Unexpected("<ui>");
      }
    }
    // Reported only when nothing failed earlier, so a first error such as an unknown class is the
    // one the caller sees.
    if (!xml_.hasError() && !root_) Fail("no <widget>");
    if (xml_.hasError()) {
      if (error != nullptr) {
        *error = QString("line %1: %2").arg(xml_.lineNumber()).arg(xml_.errorString());
      }
      return nullptr;
    }
    return std::move(root_);
  }

 private:
  // raiseError makes hasError true, which ends every loop that reads elements; later messages are
  // dropped, so the first one stays.
  void Fail(const QString& message) {
    if (!xml_.hasError()) xml_.raiseError(message);
  }
  void Unexpected(const char* where) {
    Fail(QString("unexpected <%1> in %2").arg(xml_.name().toString(), where));
  }

  // At a <widget> start: the widget, its properties and its children; the top-level one becomes
  // root_, which owns the others as Qt children.
  void ReadWidget(QWidget* parent) {
    const QString class_name = xml_.attributes().value("class").toString();
    Factory factory = FindClass(class_name);
    // Returns without skipping the element: the raised error stops the enclosing loops, so the
    // rest of the document is never read.
    if (factory == nullptr) return Fail(QString("unknown class '%1'").arg(class_name));
    QWidget* widget = factory(parent);
    // The top-level widget is owned at once, so a failure in a later child still frees everything
    // built so far.
    if (parent == nullptr) root_.reset(widget);
    widget->setObjectName(xml_.attributes().value("name").toString());
    while (!xml_.hasError() && xml_.readNextStartElement()) {
      if (xml_.name() == QLatin1String("property")) {
        ReadProperty(widget);
      } else if (xml_.name() == QLatin1String("widget")) {
        ReadWidget(widget);
      } else {
        Unexpected("<widget>");
      }
    }
  }

  void ReadProperty(QWidget* widget) {
    const QString name = xml_.attributes().value("name").toString();
    // An absent stdset counts as standard; only the literal "0" marks a dynamic property.
    const bool standard = xml_.attributes().value("stdset") != QLatin1String("0");
    const QString where =
        QString("property '%1' of '%2' (%3)")
            .arg(name, widget->objectName(), widget->metaObject()->className());
    // The property needs a value element; readNextStartElement answers false at </property>.
    if (!xml_.readNextStartElement()) return Fail(where + " has no value");
    std::optional<Value> value = ReadValue();
    if (!value) return;
    // After the value, the next read must reach </property>; a second value element is an error.
    if (xml_.readNextStartElement()) return Unexpected("<property>");

    const int index = widget->metaObject()->indexOfProperty(name.toLatin1().constData());
    if (index < 0) {
      // A mark the skin's code reads later (stdset="0"), not a setting of the class.
      if (!standard && value->keys.isEmpty()) {
        widget->setProperty(name.toLatin1().constData(), value->value);
        return;
      }
      return Fail(QString("'%1' (%2) has no property '%3'")
                      .arg(widget->objectName(), widget->metaObject()->className(), name));
    }
    if (widget->isWindow() && name == QLatin1String("geometry") &&
        value->value.metaType() == QMetaType::fromType<QRect>()) {
      // The top-level widget takes only its size: where it goes is for whoever shows it.
      widget->resize(value->value.toRect().size());
      return;
    }
    const QMetaProperty property = widget->metaObject()->property(index);
    QVariant written;
    if (property.isEnumType()) {
      if (value->kind != QLatin1String("set") && value->kind != QLatin1String("enum")) {
        return Fail(QString("%1 takes <set> or <enum>, not <%2>").arg(where, value->kind));
      }
      bool ok = false;
      // For "Qt::AlignLeft|Qt::AlignTop" this gives both flags combined; any unknown key sets ok
      // to false.
      int bits = property.enumerator().keysToValue(value->keys.toLatin1().constData(), &ok);
      if (!ok) return Fail(QString("%1: unknown value '%2'").arg(where, value->keys));
      // The int bits are stored under the property's own enum type so that write accepts them.
      written = QVariant(property.metaType(), &bits);
    } else if (value->value.metaType() != property.metaType()) {
      return Fail(QString("%1 takes a %2, not <%3>")
                      .arg(where, property.metaType().name(), value->kind));
    } else {
      written = value->value;
    }
    // write also answers false when the widget rejects the variant.
    if (!property.isWritable() || !property.write(widget, written)) {
      Fail(where + " cannot be set");
    }
  }

  // At a value element's start; reads through its end.
  std::optional<Value> ReadValue() {
    // The element's name is the value's kind and also appears in error messages.
    Value v{xml_.name().toString(), {}, {}};
    if (v.kind == QLatin1String("string")) {
      v.value = xml_.readElementText();
    } else if (v.kind == QLatin1String("number")) {
      std::optional<int> n = Number(xml_.readElementText());
      // Number has already raised the error.
      if (!n) return std::nullopt;
      v.value = *n;
    } else if (v.kind == QLatin1String("bool")) {
      const QString text = xml_.readElementText().trimmed();
      if (text != QLatin1String("true") && text != QLatin1String("false")) {
        Fail(QString("<bool> is 'true' or 'false', not '%1'").arg(text));
        return std::nullopt;
      }
      // Only lowercase "true" or "false" is accepted after trimming, so "True" or "1" fails.
      v.value = text == QLatin1String("true");
    } else if (v.kind == QLatin1String("set") || v.kind == QLatin1String("enum")) {
      v.keys = xml_.readElementText().trimmed();
      if (v.keys.isEmpty()) {
        Fail(QString("empty <%1>").arg(v.kind));
        return std::nullopt;
      }
    } else if (v.kind == QLatin1String("rect")) {
      std::optional<std::array<int, 4>> parts = Parts({"x", "y", "width", "height"});
      if (!parts) return std::nullopt;
      v.value = QRect((*parts)[0], (*parts)[1], (*parts)[2], (*parts)[3]);
    } else if (v.kind == QLatin1String("color")) {
      const QStringView alpha_text = xml_.attributes().value("alpha");
      // A missing or empty alpha means opaque (255); a non-numeric alpha has already failed, so
      // parts stays empty.
      std::optional<int> alpha = alpha_text.isEmpty() ? 255 : Number(alpha_text.toString());
      std::optional<std::array<int, 4>> parts;
      // The null fourth name limits <color> to <red>, <green> and <blue>.
      if (alpha) parts = Parts({"red", "green", "blue", nullptr});
      if (!parts) return std::nullopt;
      v.value = QColor((*parts)[0], (*parts)[1], (*parts)[2], *alpha);
    } else {
      Fail(QString("unknown value kind <%1>").arg(v.kind));
      return std::nullopt;
    }
    return v;
  }

  std::optional<int> Number(const QString& text) {
    bool ok = false;
    // toInt fails on empty text, on non-digits and on values outside int, all of which are
    // reported as errors.
    int n = text.trimmed().toInt(&ok);
    if (!ok) {
      Fail(QString("'%1' is not a number").arg(text));
      return std::nullopt;
    }
    return n;
  }

  // The numeric children of a compound value (<rect>, <color>), each given exactly once;
  // a null name ends a shorter list.
  std::optional<std::array<int, 4>> Parts(std::array<const char*, 4> names) {
    // values is indexed like names, whatever order the children come in: <rect> with <height>
    // first still fills index 3.
    std::array<int, 4> values{};
    std::array<bool, 4> seen{};
    const QString kind = xml_.name().toString();
    while (xml_.readNextStartElement()) {
      size_t i = 0;
      while (i < names.size() && names[i] != nullptr && xml_.name() != QLatin1String(names[i])) {
        ++i;
      }
      // The child is refused when its name is unknown, lies past the null that ends the list, or
      // repeats an earlier one.
      if (i == names.size() || names[i] == nullptr || seen[i]) {
        Unexpected(qPrintable("<" + kind + ">"));
        return std::nullopt;
      }
      std::optional<int> n = Number(xml_.readElementText());
      if (!n) return std::nullopt;
      values[i] = *n;
      seen[i] = true;
    }
    // Every name before the null must have appeared; for example, <rect> without <width> fails.
    for (size_t i = 0; i < names.size() && names[i] != nullptr; ++i) {
      if (!seen[i]) {
        Fail(QString("<%1> without <%2>").arg(kind, names[i]));
        return std::nullopt;
      }
    }
    // readNextStartElement also stops on a malformed document, and that error must not pass as a
    // complete value.
    if (xml_.hasError()) return std::nullopt;
    return values;
  }

  // The single reading position shared by all methods; each one leaves it at the end of the
  // element it read.
  QXmlStreamReader xml_;
  std::unique_ptr<QWidget> root_;
};

}  // namespace

// Each call gets its own Reader, so no state carries over between layouts.
std::unique_ptr<QWidget> BuildLayout(const QByteArray& xml, QString* error) {
  return Reader(xml).Read(error);
}

}  // namespace ui
