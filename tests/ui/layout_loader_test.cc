// The skin's layout reader: every kind of value it reads lands on the control, and each kind of
// mistake in a layout is refused with a message that names it and its line.
#include <gtest/gtest.h>

#include <QColor>
#include <QLabel>

#include "ui/layout_loader.h"
#include "ui/widgets.h"
#include "ui_test_support.h"

namespace {

// Wraps a body in the XML prolog, the <ui> root with its <class>, and a <customwidgets> block
// declaring ImagePanel as extending QWidget, so each case only writes the widget tree. The body
// sits between <class> and <customwidgets>, so Layout("") gives a file with no <widget> at all.
QByteArray Layout(const char* body) {
  return QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ui version=\"4.0\">\n"
                    " <class>card</class>\n") +
         body +
         "\n <customwidgets><customwidget><class>ImagePanel</class><extends>QWidget</extends>"
         "</customwidget></customwidgets>\n</ui>\n";
}

// One layout exercises every value kind the reader accepts: rect, number, string, bool, set, color
// with alpha, and stdset="0" entries, with widgets nested two levels deep.
TEST(LayoutLoaderTest, BuildsTheControlsWithEveryKindOfValue) {
  // Qt is started before any widget is built; every test here calls it first.
  ui_test::StartQt();
  QString error;
  // On failure BuildLayout returns null and fills error, which the assertion below prints.
  std::unique_ptr<QWidget> root = ui::BuildLayout(Layout(R"(
  <widget class="ImagePanel" name="card">
    <property name="geometry"><rect><x>5</x><y>6</y><width>300</width><height>200</height></rect></property>
    <property name="cornerRadius"><number>4</number></property>
    <widget class="QLabel" name="label">
      <property name="geometry"><rect><x>10</x><y>20</y><width>30</width><height>40</height></rect></property>
      <property name="text"><string>安装 &amp; 启动</string></property>
      <property name="wordWrap"><bool>true</bool></property>
      <property name="alignment"><set>Qt::AlignLeft|Qt::AlignTop</set></property>
    </widget>
    <widget class="ImagePanel" name="inner">
      <property name="initiallyHidden" stdset="0"><string>true</string></property>
      <widget class="ImageButton" name="button">
        <property name="normalImage" stdset="0"><string>img/a.png</string></property>
        <property name="textColor"><color alpha="128"><red>1</red><green>2</green><blue>3</blue></color></property>
        <property name="enabled"><bool>false</bool></property>
      </widget>
      <widget class="QLineEdit" name="edit"/>
    </widget>
  </widget>)"),
                                                     &error);
  // ASSERT stops the test here, so the lookups below never dereference a null root.
  ASSERT_NE(root, nullptr) << error.toStdString();
  EXPECT_EQ(root->objectName(), "card");
  // The top-level control takes its size only; whoever shows it places it.
  EXPECT_EQ(root->size(), QSize(300, 200));
  // The rect asked for x=5, y=6, but the test requires the top-level control to stay at (0, 0)
  // with only its 300x200 size applied.
  EXPECT_EQ(root->pos(), QPoint(0, 0));
  EXPECT_EQ(root->property("cornerRadius").toInt(), 4);

  // The layout says QLabel, yet the test requires the control to be found as a ui::TextLabel.
  auto* label = root->findChild<ui::TextLabel*>("label");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->geometry(), QRect(10, 20, 30, 40));
  // The escaped &amp; must come back as a plain &, and the non-ASCII text must survive unchanged.
  EXPECT_EQ(label->text(), "安装 & 启动");
  EXPECT_TRUE(label->wordWrap());
  // The <set> text "Qt::AlignLeft|Qt::AlignTop" must be parsed into the combined flag value.
  EXPECT_EQ(label->alignment(), Qt::AlignLeft | Qt::AlignTop);

  QWidget* inner = root->findChild<QWidget*>("inner");
  ASSERT_NE(inner, nullptr);
  // With stdset="0" the <string> value stays the string "true" and is not turned into a bool.
  EXPECT_EQ(inner->property("initiallyHidden").toString(), "true");
  auto* button = inner->findChild<ui::ImageButton*>("button");
  ASSERT_NE(button, nullptr);
  // findChild searches recursively, so this line is what proves the button hangs under inner and
  // not directly under root.
  EXPECT_EQ(button->parentWidget(), inner);
  EXPECT_EQ(button->normalImage(), "img/a.png");
  // The alpha attribute becomes the fourth QColor component: red 1, green 2, blue 3, alpha 128.
  EXPECT_EQ(button->textColor(), QColor(1, 2, 3, 128));
  EXPECT_FALSE(button->isEnabled());
  // A widget element with no properties is still built.
  EXPECT_NE(inner->findChild<QWidget*>("edit"), nullptr);
}

TEST(LayoutLoaderTest, RefusesWhatTheSkinDoesNotUseOrGetsWrong) {
  ui_test::StartQt();
  // Each case gives a label for failure output, the layout bytes, and a substring the error
  // message must contain. "not XML" only pins "line " because it is an unclosed tag, whose wording
  // is not checked. The "enum on an undeclared mark" case requires a <set> under stdset="0" to be
  // refused even though a <string> under stdset="0" is accepted above.
  const struct {
    const char* what;
    QByteArray xml;
    const char* error;
  } cases[] = {
      {"not a layout", "<layout/>", "not a layout"},
      {"not XML", Layout("<widget class=\"ImagePanel\" name=\"card\">"), "line "},
      {"no widget", Layout(""), "no <widget>"},
      {"two top-level widgets",
       Layout(R"(<widget class="ImagePanel" name="a"/><widget class="ImagePanel" name="b"/>)"),
       "a second top-level <widget>"},
      {"unknown class", Layout(R"(<widget class="QPushButton" name="b"/>)"),
       "unknown class 'QPushButton'"},
      {"unknown class inside",
       Layout(R"(<widget class="ImagePanel" name="a"><widget class="QFrame" name="f"/></widget>)"),
       "unknown class 'QFrame'"},
      {"unknown element", Layout(R"(<widget class="ImagePanel" name="a"><layout/></widget>)"),
       "unexpected <layout> in <widget>"},
      {"unknown property",
       Layout(R"(<widget class="ImageButton" name="b">
         <property name="textColour"><color><red>1</red><green>2</green><blue>3</blue></color></property>
         </widget>)"),
       "'b' (ui::ImageButton) has no property 'textColour'"},
      {"enum on an undeclared mark",
       Layout(R"(<widget class="ImagePanel" name="a">
         <property name="mark" stdset="0"><set>Qt::AlignTop</set></property></widget>)"),
       "has no property 'mark'"},
      {"value of the wrong kind",
       Layout(R"(<widget class="ImagePanel" name="a">
         <property name="cornerRadius"><string>4</string></property></widget>)"),
       "property 'cornerRadius' of 'a' (ui::ImagePanel) takes a int, not <string>"},
      {"set for a bool",
       Layout(R"(<widget class="QLabel" name="l">
         <property name="wordWrap"><set>Qt::AlignTop</set></property></widget>)"),
       "takes a bool, not <set>"},
      {"number for an enum",
       Layout(R"(<widget class="QLabel" name="l">
         <property name="alignment"><number>1</number></property></widget>)"),
       "takes <set> or <enum>, not <number>"},
      {"unknown enum key",
       Layout(R"(<widget class="QLabel" name="l">
         <property name="alignment"><set>Qt::AlignLeft|Qt::AlignMiddle</set></property></widget>)"),
       "unknown value 'Qt::AlignLeft|Qt::AlignMiddle'"},
      {"not a number",
       Layout(R"(<widget class="ImagePanel" name="a">
         <property name="cornerRadius"><number>4px</number></property></widget>)"),
       "'4px' is not a number"},
      {"not a bool",
       Layout(R"(<widget class="QLabel" name="l">
         <property name="wordWrap"><bool>yes</bool></property></widget>)"),
       "<bool> is 'true' or 'false', not 'yes'"},
      {"rect without a part",
       Layout(R"(<widget class="ImagePanel" name="a"><property name="geometry">
         <rect><x>0</x><y>0</y><width>4</width></rect></property></widget>)"),
       "<rect> without <height>"},
      {"rect with a part twice",
       Layout(R"(<widget class="ImagePanel" name="a"><property name="geometry">
         <rect><x>0</x><x>0</x><y>0</y><width>4</width><height>4</height></rect></property></widget>)"),
       "unexpected <x> in <rect>"},
      {"colour with a bad alpha",
       Layout(R"(<widget class="ImageButton" name="b"><property name="textColor">
         <color alpha="half"><red>1</red><green>2</green><blue>3</blue></color></property></widget>)"),
       "'half' is not a number"},
      {"unknown value kind",
       Layout(R"(<widget class="ImagePanel" name="a"><property name="geometry">
         <size><width>4</width><height>4</height></size></property></widget>)"),
       "unknown value kind <size>"},
      {"property without a value",
       Layout(R"(<widget class="ImagePanel" name="a"><property name="cornerRadius"/></widget>)"),
       "has no value"},
      {"property with two values",
       Layout(R"(<widget class="ImagePanel" name="a">
         <property name="cornerRadius"><number>1</number><number>2</number></property></widget>)"),
       "unexpected <number> in <property>"},
  };
  for (const auto& c : cases) {
    QString error;
    // Any refused layout must yield null, not a partly built tree.
    EXPECT_EQ(ui::BuildLayout(c.xml, &error), nullptr) << c.what;
    // Every message, whatever the mistake, must start with "line " so the line is named.
    EXPECT_TRUE(error.startsWith("line ")) << c.what << ": " << error.toStdString();
    // The expected text is converted from UTF-8 and matched as a substring, so extra detail around
    // it is allowed.
    EXPECT_TRUE(error.contains(QString::fromUtf8(c.error)))
        << c.what << ": " << error.toStdString();
  }
}

}  // namespace
