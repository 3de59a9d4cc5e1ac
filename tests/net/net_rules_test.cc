// The parsing rules of the second transport: URL splitting, raw header matching, the receive
// buffer, text decoding, and the proxy configuration.
#include <gtest/gtest.h>

#include "net/proxy_settings.h"
#include "net/url.h"
#include "net/win_http_response.h"
#include "platform/text.h"

namespace net {
namespace {

TEST(CrackUrlTest, SplitsLikeWinHttp) {
  struct Case {
    const char* url;
    bool ok;
    bool https;
    const char* host;
    uint16_t port;
    const char* path;
  };
  const Case cases[] = {
      {"https://api.example.com/v3/x?a=1", true, true, "api.example.com", 443, "/v3/x?a=1"},
      {"HTTP://Example.com", true, false, "Example.com", 80, "/"},
      {"http://127.0.0.1:8080/a#frag", true, false, "127.0.0.1", 8080, "/a"},
      {"https://[::1]:9443/p", true, true, "::1", 9443, "/p"},
      {"https://user:pw@host/p", true, true, "host", 443, "/p"},
      {"http://host?q=1", true, false, "host", 80, "/?q=1"},
      {"ftp://host/file", false, false, "", 0, ""},
      {"host/path", false, false, "", 0, ""},
      {"http://:80/", false, false, "", 0, ""},
      {"http://host:0/", false, false, "", 0, ""},
      {"http://host:65536/", false, false, "", 0, ""},
      {"http://host:12ab/", false, false, "", 0, ""},
      {"http://[::1/", false, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parts = CrackUrl(c.url);
    // ASSERT rather than EXPECT, so a mismatch here leaves the test before parts-> could read an
    // empty optional.
    ASSERT_EQ(parts.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parts->https, c.https);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->path_and_query, c.path);
  }
  // A 1300-character path makes the URL too long to be accepted. This test only shows that this
  // length is over the limit, not where the limit lies.
  EXPECT_FALSE(CrackUrl("http://h/" + std::string(1300, 'a')).has_value());
  // HostAndPort puts the brackets back around an IPv6 host and appends a port that differs from
  // the scheme's default. The next line shows 443 on https being left out.
  EXPECT_EQ(CrackUrl("https://[::1]:9443/")->HostAndPort(), "[::1]:9443");
  EXPECT_EQ(CrackUrl("https://h:443/")->HostAndPort(), "h");
}

// MatchCharset finds "charset=" in any case, anywhere in the raw text and not only inside
// Content-Type. It returns the value in lower case, "GBK" giving "gbk", and stops at the first
// character that is not a letter, digit, "_" or "-". An empty value gives nullopt.
// MatchContentLength skips a header whose value is not digits and takes the next one. It gives
// nullopt for a number too large for uint64_t, such as the 23-digit value in the last row.
TEST(RawHeaderTest, CharsetAndContentLengthMatchWithoutRegardToCase) {
  struct Case {
    const char* headers;
    std::optional<std::string> charset;
    std::optional<uint64_t> length;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=GBK\r\nContent-Length: 12\r\n\r\n",
       "gbk", 12},
      {"HTTP/1.1 200 OK\r\ncontent-type: text/plain;CHARSET=UTF-8\r\ncontent-length: 0\r\n\r\n",
       "utf-8", 0},
      // The first match wins, wherever it stands.
      {"X-Note: charset=big5\r\nContent-Type: text/plain; charset=utf-8\r\n", "big5", std::nullopt},
      {"Content-Type: text/plain; charset=\r\n", std::nullopt, std::nullopt},
      {"Content-Type: text/plain; charset=x_user-defined!\r\n", "x_user-defined", std::nullopt},
      // Exactly one space after the colon, then digits.
      {"Content-Length:12\r\n", std::nullopt, std::nullopt},
      {"Content-Length: abc\r\nContent-Length: 7\r\n", std::nullopt, 7},
      {"Content-Length: 99999999999999999999999\r\n", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    // Both matchers run over the same raw text in each row and are checked independently.
    EXPECT_EQ(MatchCharset(c.headers), c.charset);
    EXPECT_EQ(MatchContentLength(c.headers), c.length);
  }
}

// The buffer starts at 10240 bytes and must always be larger than its data by one byte, for the
// zero. 10239 bytes fit, since 10239 + 1 = 10240. A 10240th byte forces a doubling to 20480.
// Adding 50000 more makes 60240 bytes, which need 60241. Capacity then doubles 20480 → 40960 →
// 81920, growing by repeated doubling rather than to the exact size needed.
TEST(ResponseBufferTest, DoublesAndAlwaysKeepsOneZeroAfterTheData) {
  ResponseBuffer buffer;
  EXPECT_EQ(buffer.capacity(), 10240u);
  std::string block(10239, 'a');
  buffer.Append(block.data(), block.size());
  EXPECT_EQ(buffer.capacity(), 10240u);
  buffer.Append("b", 1);  // exactly 10240 bytes: the terminating zero needs a larger buffer
  EXPECT_EQ(buffer.size(), 10240u);
  EXPECT_EQ(buffer.capacity(), 20480u);
  EXPECT_EQ(buffer.data()[10240], '\0');
  std::string big(50000, 'c');
  buffer.Append(big.data(), big.size());
  EXPECT_EQ(buffer.capacity(), 81920u);
  // Data from before the growth is kept in place: index 10239 is the "b" and index 10240 is the
  // first "c".
  EXPECT_EQ(buffer.view().substr(10239, 2), "bc");
  EXPECT_EQ(buffer.data()[buffer.size()], '\0');
}

// DecodeResponseText returns UTF-16, so each result is turned back into UTF-8 to be compared. The
// "utf-8" charset is recognised in either case, and the code page is used only for other charsets.
TEST(DecodeResponseTextTest, CharsetChoosesUtf8OrTheAnsiCodePage) {
  const std::string gbk = "\xC4\xE3\xBA\xC3";  // 你好 in code page 936
  const std::string utf8 = "你好";
  EXPECT_EQ(platform::Utf16ToUtf8(DecodeResponseText(gbk, "gbk", 936)), utf8);
  EXPECT_EQ(platform::Utf16ToUtf8(DecodeResponseText(utf8, "UTF-8", 936)), utf8);
  EXPECT_EQ(platform::Utf16ToUtf8(DecodeResponseText(utf8, "utf-8", 936)), utf8);
  // Anything but a "utf-8" prefix goes through the ANSI code page, "utf8" included.
  EXPECT_NE(platform::Utf16ToUtf8(DecodeResponseText(utf8, "utf8", 1252)), utf8);
  // Empty input gives an empty UTF-16 string, whatever the charset.
  EXPECT_EQ(DecodeResponseText("", "utf-8", 936), u"");
}

// ReadProxyConfig reads the "proxy" object of facts.raw. When there is none it returns 0 and
// leaves the server empty. A null auto_config_url is accepted, while "proxy" given as a string, or
// a numeric "server", gives kErrorInvalidData. The same config is reused across these calls.
TEST(ProxyConfigTest, ReadsTheMachinesProxyFacts) {
  platform::MachineFacts facts;
  ProxyConfig config;
  facts.raw = nlohmann::json::object();
  EXPECT_EQ(ReadProxyConfig(facts, &config), 0u);
  EXPECT_TRUE(config.server.empty());
  facts.raw = nlohmann::json{
      {"proxy",
       {{"server", "10.0.0.1:3128"}, {"bypass", "<local>"}, {"auto_config_url", nullptr}}}};
  EXPECT_EQ(ReadProxyConfig(facts, &config), 0u);
  EXPECT_EQ(config.server, "10.0.0.1:3128");
  EXPECT_EQ(config.bypass, "<local>");
  facts.raw = nlohmann::json{{"proxy", "10.0.0.1:3128"}};
  EXPECT_EQ(ReadProxyConfig(facts, &config), platform::kErrorInvalidData);
  facts.raw = nlohmann::json{{"proxy", {{"server", 3128}}}};
  EXPECT_EQ(ReadProxyConfig(facts, &config), platform::kErrorInvalidData);
}

// ProxyForScheme reads a list of "scheme=host:port" entries separated by ";" and picks the https
// entry when its second argument is true. It returns nothing if no entry matches or the list is
// empty. A bare host serves every scheme on port 80.
TEST(ProxyConfigTest, ServerListAndBypassRules) {
  auto https = ProxyForScheme("http=a:1;https=b:2", true);
  ASSERT_TRUE(https);
  EXPECT_EQ(https->host, "b");
  EXPECT_EQ(https->port, 2);
  EXPECT_EQ(ProxyForScheme("http=a:1", false)->host, "a");
  EXPECT_FALSE(ProxyForScheme("http=a:1", true));
  EXPECT_EQ(ProxyForScheme("proxy.corp", true)->port, 80);
  EXPECT_FALSE(ProxyForScheme("", true));

  struct Case {
    const char* bypass;
    const char* host;
    uint16_t port;
    bool https;
    bool direct;
  };
  const Case cases[] = {
      {"<local>", "intranet", 80, false, true},
      {"<local>", "intranet.corp", 80, false, false},
      {"*.corp; 10.*", "a.B.CORP", 443, true, true},
      {"*.corp; 10.*", "10.1.2.3", 80, false, true},
      {"*.corp; 10.*", "example.com", 80, false, false},
      {"https://*.corp", "a.corp", 80, false, false},
      {"https://*.corp", "a.corp", 443, true, true},
      {"a.corp:8080", "a.corp", 8080, false, true},
      {"a.corp:8080", "a.corp", 80, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bypass) + " " + c.host);
    EXPECT_EQ(BypassesProxy(c.bypass, c.host, c.port, c.https), c.direct);
  }
}

TEST(ProxyScriptTest, OnlyAConstantAnswerIsUnderstood) {
  ScriptAnswer answer = EvaluateProxyScript(
      "function FindProxyForURL(url, host) {\n  return \"PROXY 127.0.0.1:3128; DIRECT\";\n}\n");
  ASSERT_TRUE(answer.understood);
  ASSERT_TRUE(answer.proxy);
  EXPECT_EQ(answer.proxy->host, "127.0.0.1");
  EXPECT_EQ(answer.proxy->port, 3128);

  answer = EvaluateProxyScript("function FindProxyForURL(u, h) { return 'DIRECT'; }");
  EXPECT_TRUE(answer.understood);
  EXPECT_FALSE(answer.proxy);

  for (const char* script : {
           "function FindProxyForURL(u, h) { if (isPlainHostName(h)) return 'DIRECT'; "
           "return 'PROXY p:1'; }",
           "function FindProxyForURL(u, h) { return \"PROXY \" + h; }",
           "function Other() { return 'DIRECT'; }",
           "function FindProxyForURL(u, h) { return 'SOCKS s:1'; }",
       }) {
    SCOPED_TRACE(script);
    EXPECT_FALSE(EvaluateProxyScript(script).understood);
  }
}

}  // namespace
}  // namespace net
