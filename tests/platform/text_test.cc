#include "platform/text.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(TextTest, Utf8AndUtf16RoundTrip) {
  for (const std::string text : {"", "abc", "中文路径", "C:\\Program Files\\Veltrix", "😀 emoji",
                                 "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(IsWellFormedUtf8(text)) << text;
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text) << text;
  }
  EXPECT_EQ(Utf8ToUtf16("😀"), std::u16string(u"\xD83D\xDE00"));
}

TEST(TextTest, InvalidUtf8BecomesReplacementPerMaximalSubpart) {
  struct Case {
    std::string in;
    std::u16string out;
  };
  const Case cases[] = {
      {"a\xff"
       "b",
       u"a\uFFFDb"},
      {"\xc0\x80", u"\uFFFD\uFFFD"},  // overlong lead bytes are never valid
      {"\xe4\xb8", u"\uFFFD"},        // cut off: one replacement for the subpart
      {"\xe4\xb8"
       "x",
       u"\uFFFDx"},
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xe0\x80\xaf", u"\uFFFD\uFFFD\uFFFD"},            // overlong three-byte form
      {"\x80", u"\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_FALSE(IsWellFormedUtf8(c.in)) << testing::PrintToString(c.in);
  }
  // Unpaired surrogates in UTF-16 become U+FFFD too.
  EXPECT_EQ(Utf16ToUtf8(u"a\xD800"
                        "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, u'\xDC00')), "\xef\xbf\xbd");
}

TEST(TextTest, AnsiCodePages) {
  EXPECT_EQ(Utf8ToAnsi("中文", 936), "\xd6\xd0\xce\xc4");
  EXPECT_EQ(AnsiToUtf8("\xd6\xd0\xce\xc4", 936), "中文");
  EXPECT_EQ(Utf8ToAnsi("a😀b", 936), "a?b");  // no GBK form
  EXPECT_EQ(Utf8ToAnsi("a\xff"
                       "b",
                       936),
            "a?b");                                        // not UTF-8 at all
  EXPECT_EQ(AnsiToUtf8("ab\xd6", 936), "ab\xef\xbf\xbd");  // lead byte cut off
  EXPECT_EQ(Utf8ToAnsi("é€", 1252), "\xe9\x80");
  EXPECT_EQ(AnsiToUtf8("\xe9\x80", 1252), "é€");
  // A code page iconv does not know keeps ASCII and replaces the rest.
  EXPECT_EQ(AnsiToUtf8("a\xe9", 59999), "a\xef\xbf\xbd");
  EXPECT_EQ(Utf8ToAnsi("aé", 59999), "a?");
}

TEST(TextTest, RegSzIsUtf16LeWithTerminator) {
  EXPECT_EQ(ToRegSz(""), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(ToRegSz("A中"), (std::vector<uint8_t>{0x41, 0, 0x2d, 0x4e, 0, 0}));
}

TEST(TextTest, SplitCommandLineFollowsWindowsRules) {
  struct Case {
    std::string line;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"", {}},
      {"prog a b", {"prog", "a", "b"}},
      {"prog  a\t b ", {"prog", "a", "b"}},
      {R"("C:\Program Files\x.exe" --name "some value")",
       {R"(C:\Program Files\x.exe)", "--name", "some value"}},
      // The program name takes no escapes: its closing quote ends it even after a backslash.
      {R"("C:\dir\" x)", {R"(C:\dir\)", "x"}},
      {R"(p a\\\\"b c" d)", {"p", R"(a\\b c)", "d"}},  // 2n backslashes + quote: n and a quote
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},               // 2n+1: n and a literal quote
      {R"(p a\\b c\)", {"p", R"(a\\b)", R"(c\)"}},     // backslashes alone are literal
      {R"(p "")", {"p", ""}},
      {R"(p "" "")", {"p", "", ""}},
      {R"(p "a""b")", {"p", R"(a"b)"}},
      {R"(p "a"" b")", {"p", R"(a")", "b"}},  // "" inside quotes: a quote, and the quotes end
      {R"(p """)", {"p", R"(")"}},
      {R"(p a"b c"d)", {"p", "ab cd"}},
      {R"(p "unterminated arg)", {"p", "unterminated arg"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

TEST(TextTest, AsciiCaseHelpers) {
  EXPECT_TRUE(EqualsIgnoreCase("PelorinStore.EXE", "pelorinstore.exe"));
  EXPECT_FALSE(EqualsIgnoreCase("a", "ab"));
  EXPECT_FALSE(EqualsIgnoreCase("[", "{"));  // only letters fold
  EXPECT_EQ(ToLowerAscii("AbC中"), "abc中");
  EXPECT_EQ(ToUpperAscii("AbC中"), "ABC中");
}

TEST(TextTest, WideStringsOfTheHost) {
  bool valid = false;
  const std::wstring wide = Utf8ToWide("a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(WideToUtf8(wide, &valid), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_TRUE(valid);
  EXPECT_EQ(wide.size(), sizeof(wchar_t) == 2 ? 4u : 3u);
  // An unpaired surrogate is replaced and reported; an embedded NUL is kept.
  const wchar_t unpaired[] = {L'x', static_cast<wchar_t>(0xD800), L'\0', L'y'};
  EXPECT_EQ(WideToUtf8(std::wstring_view(unpaired, 4), &valid), std::string("x\xEF\xBF\xBD\0y", 6));
  EXPECT_FALSE(valid);
}

TEST(TextTest, HexAndPercentEncoding) {
  const std::string bytes("\x00\x7f\xab\xff", 4);
  EXPECT_EQ(HexEncode(bytes), "007fabff");
  EXPECT_EQ(HexEncode(bytes, HexCase::kUpper), "007FABFF");
  EXPECT_EQ(HexEncode(""), "");
  // Letters and digits always pass; of the rest only the listed bytes do; NUL never does.
  EXPECT_EQ(PercentEncode(std::string("a-Z_9 ~/\xe4\0", 10), "-_"), "a-Z_9%20%7E%2F%E4%00");
  EXPECT_EQ(PercentEncode("a b", ""), "a%20b");
}

}  // namespace
}  // namespace platform
