#pragma once

// Builds a widget tree from a skin layout: Qt Designer's .ui XML, of which the skin uses a small
// part, read here so that the windows need neither Qt's form loader nor its plugins.
//
//   QString error;
//   std::unique_ptr<QWidget> root = ui::BuildLayout(xml, &error);   // null: `error` says why
//
// What is read: one top-level <widget> below <ui> (with <class> and <customwidgets> beside it,
// which name nothing we need), nested <widget class=".." name="..">, and <property name=".."> of
// the value kinds <rect>, <string>, <number>, <bool>, <set>/<enum> (Qt's enums, e.g.
// "Qt::AlignLeft|Qt::AlignTop") and <color>. The classes are the skin's controls (widgets.h) and
// QLabel (built as TextLabel) and QLineEdit. A property with stdset="0" that the class does not
// declare is kept as a dynamic property (the skin marks controls that way); any other property the
// class does not have, a value of the wrong kind, an unknown class or element is an error, so a
// layout mistake shows when the layout is loaded rather than as a control that looks wrong.
//
// Window thread only, like every widget.

#include <QByteArray>
#include <QString>
#include <QWidget>
#include <memory>

namespace ui {

std::unique_ptr<QWidget> BuildLayout(const QByteArray& xml, QString* error);

}  // namespace ui
