// The store's pseudo-protocol URLs and option line, built from configuration values.
#include "tool/launch_market.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "sys/utils.h"

namespace market {
namespace {

// One row of the table: `built` is computed by the function under test when the array is
// initialized, `want` is the exact expected text, and `name` labels the row if it fails.
struct UrlCase {
  const char* name;
  std::string built;
  std::string want;
};

TEST(LaunchMarketTest, UrlsAndTheirEncoding) {
  // Its report_info is an object with one empty text field, and the window URL should carry only
  // that object, re-serialized compactly and percent-encoded; the JSON's own channel_id is not
  // used, because the third case passes {"channel_id":1} and still gets the channel from the first
  // argument.
  const std::string report = R"({"channel_id":2300200001,"report_info":{"source_id":""}})";
  // This holds nested objects, an array, a space, an ampersand and a non-ASCII character, so the
  // cases show which URL values are encoded and which are copied as they are.
  const std::string rich =
      R"({"report_info":{"a":"x y","b":[1,2]},"extra_info":{"apk_channel":"c&1","k":"中"}})";
  // OpenStoreWindowUrl's last argument picks silent: 2 gives silent=1, while 1 and 0 give
  // silent=0. A channel of (1 << 32) + 5 = 4294967301 is written as 5, and report_info is empty
  // whenever the configuration has no report_info or is not JSON.
  const UrlCase cases[] = {
      {"encoding keeps letters, digits and -._~ only", PercentEncode("Az09-._~ /?&=%+\"{}中"),
       "Az09-._~%20%2F%3F%26%3D%25%2B%22%7B%7D%E4%B8%AD"},
      {"store window, background store", OpenStoreWindowUrl(2300200001u, report, 2),
       "pelorin://client/windowActive?qrv_downloader_channel_id=2300200001&report_info="
       "%7B%22source_id%22%3A%22%22%7D&silent=1"},
      {"store window, front store, no report_info: empty value",
       OpenStoreWindowUrl(2300200001u, R"({"channel_id":1})", 1),
       "pelorin://client/windowActive?qrv_downloader_channel_id=2300200001&report_info=&silent=0"},
      {"configuration that is not JSON: empty value", OpenStoreWindowUrl(7, "{not json", 2),
       "pelorin://client/windowActive?qrv_downloader_channel_id=7&report_info=&silent=1"},
      {"channel written as its low 32 bits", OpenStoreWindowUrl((uint64_t{1} << 32) + 5, "", 0),
       "pelorin://client/windowActive?qrv_downloader_channel_id=5&report_info=&silent=0"},
      {"install and notice: values as they are",
       InstallAndNoticeDownloaderUrl(2300200001u, "com.a.b", 3, ApkChannel(rich)),
       "pelorin://app/installAndNoticeDownloader?qrv_downloader_channel_id=2300200001&pkgname="
       "com.a.b&game_type=3&apk_channel=c&1&silent=1"},
      {"app launch: extra_info and report_info encoded compact JSON",
       CallAppAutoAdaptiveEnvUrl(2300200001u, "com.a.b", 2, rich, true, 1),
       "pelorin://app/callAppAutoAdaptiveEnv?qrv_downloader_channel_id=2300200001&pkgname=com.a.b"
       "&game_type=2&extra_info=%7B%22apk_channel%22%3A%22c%261%22%2C%22k%22%3A%22%E4%B8%AD%22%7D"
       "&report_info=%7B%22a%22%3A%22x%20y%22%2C%22b%22%3A%5B1%2C2%5D%7D&silent=1"
       "&app_pullup_type=1"},
      {"app launch: app_pullup_type other than 1 is 0, nothing configured",
       CallAppAutoAdaptiveEnvUrl(9, "p", 0, "", false, 2),
       "pelorin://app/callAppAutoAdaptiveEnv?qrv_downloader_channel_id=9&pkgname=p&game_type=0"
       "&extra_info=&report_info=&silent=0&app_pullup_type=0"},
      {"apk_channel absent, or not a text",
       ApkChannel(R"({"extra_info":{"apk_channel":5}})") + ApkChannel(R"({"extra_info":"x"})") +
           ApkChannel(""),
       ""},
  };
  // EXPECT_EQ does not stop the test, so every row is checked even after one fails.
  for (const UrlCase& c : cases) EXPECT_EQ(c.built, c.want) << c.name;
}

// StoreOptions maps option names to values, and its second argument adds a "silent" entry with an
// empty value.
TEST(LaunchMarketTest, StoreOptionLine) {
  const std::string url =
      "pelorin://client/windowActive?qrv_downloader_channel_id=2300200001&report_info="
      "%7B%22source_id%22%3A%22%22%7D&silent=1";
  // BuildCommandLine writes each entry as --name "value" plus a space, in std::map key order,
  // which is why the options come out as from, pseudo-protocol, silent.
  EXPECT_EQ(utils::BuildCommandLine(StoreOptions(url, true)),
            "--from \"1002\" --pseudo-protocol \"" + url + "\" --silent \"\" ");
  // The map itself is compared rather than a command line, which shows that no silent key at all
  // is present without the flag, not just an empty one.
  EXPECT_EQ(StoreOptions(url, false),
            (std::map<std::string, std::string>{{"from", "1002"}, {"pseudo-protocol", url}}));
}

}  // namespace
}  // namespace market
