// The demo content end to end without the installer: the archives the demo script builds are
// what the demo scenario's catalog describes, they download intact from pelorin-backend, and the
// Pelorin archive, once extracted, holds the files the installer checks and a setup that makes
// the product installed.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "common/product_paths.h"
#include "support/backend.h"
#include "support/test_machine.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pelorin_test::Md5Hex;

// The curl write callback. It appends size * n bytes to the std::string given as CURLOPT_WRITEDATA
// and reports them all as taken; a smaller return would make curl abort the transfer.
size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A verified HTTPS request; the body, or "" on any failure.
std::string Fetch(const std::string& url, const std::string& ca, const std::string& post = "",
                  bool with_business_header = false) {
  std::string body;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  if (with_business_header) headers = curl_slist_append(headers, "Ruz-Access-Businessid: pc_qrv");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // With this option an HTTP status of 400 or more is a failure, so an error page comes back as ""
  // rather than as a body.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  // A non-empty post makes the request a POST with this text as its body. curl does not copy it,
  // so it must live through curl_easy_perform, which it does as a parameter.
  if (!post.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post.c_str());
  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return code == CURLE_OK ? body : "";
}

TEST(DemoTest, ArchivesMatchTheCatalogAndInstallTheProduct) {
  // The process id in the name keeps parallel runs apart, and the directory is cleared first in
  // case an earlier run left it behind.
  const fs::path work = fs::temp_directory_path() / ("pelorin-demo-" + std::to_string(getpid()));
  fs::remove_all(work);
  const fs::path content = work / "content";
  const std::string script = std::string(PELORIN_SOURCE_DIR) + "/demo/build-archives.sh '" +
                             PELORIN_BIN_DIR + "' '" + content.string() + "' > /dev/null";
  // The script is given the binary directory and the output directory, and its stdout is
  // discarded. A non-zero exit stops the test before anything reads the content.
  ASSERT_EQ(std::system(script.c_str()), 0);

  json scenario =
      json::parse(pelorin_test::ReadWholeFile(fs::path(PELORIN_SOURCE_DIR) / "demo/scenario.json"));
  // The backend answers with the scenario's catalog and serves the archives under content.
  pelorin_test::Backend backend(scenario, content.string());
  const json request = {{"guid", "0123456789abcdef0123456789abcdef"},
                        {"scene", 2},
                        {"supply_channel", 2000u},
                        {"oem_type", 0},
                        {"env_info", pelorin_test::Backend::SampleEnvInfo()}};
  // json::parse throws on the "" that Fetch returns on failure, so a failed catalog request fails
  // the test here.
  const json catalog = json::parse(
      Fetch(backend.url("/v3/pcqrv_client_update"), backend.ca_file(), request.dump(), true));
  ASSERT_EQ(catalog["code"], 0);
  const json& components = catalog["data"]["components"];
  ASSERT_EQ(components.size(), 3u);
  std::set<int> types;
  for (const json& c : components) {
    SCOPED_TRACE(c.dump());
    types.insert(c["type"].get<int>());
    const std::string archive =
        pelorin_test::ReadWholeFile(content / (c["name"].get<std::string>() + ".7z"));
    // Each component's size and md5 must match the locally built archive, and downloading its url
    // must give the same bytes.
    EXPECT_EQ(c["size"], archive.size());
    EXPECT_EQ(c["md5"], Md5Hex(archive));
    EXPECT_EQ(Md5Hex(Fetch(c["url"], backend.ca_file())), Md5Hex(archive));
  }
  // With three components and this set of three types, each type appears exactly once.
  EXPECT_EQ(types, (std::set<int>{1, 2, 4}));

  pelorin_test::TestMachine machine;
  const std::string dir = "C:\\PelorinData\\Component\\Pelorin";
  // HostPath maps the Windows-style directory into the test machine's files on the host, where 7z
  // can write.
  const std::string host_dir = machine.HostPath(dir);
  fs::create_directories(host_dir);
  const std::string extract =
      "7z x -y -bso0 -bsp0 '-o" + host_dir + "' '" + (content / "Pelorin.7z").string() + "'";
  ASSERT_EQ(std::system(extract.c_str()), 0);
  for (const char* required : {"PelorinLauncher.exe", "Uninstall.exe", "resources/icon/apk.ico"}) {
    EXPECT_TRUE(fs::exists(fs::path(host_dir) / required)) << required;
  }
  std::ofstream(machine.root() + "/peers.json") << R"({"*": {"linger_ms": 0}})";
  platform::StartOptions setup;
  setup.file = dir + "\\Setup.exe";
  setup.parameters =
      "--install \"1\" --no-create-desktop-link \"1\" --no-create-start-menu-link \"1\" ";
  setup.wait = true;
  // Starts at 99 so that a code never written is not taken for a success.
  uint32_t exit_code = 99;
  ASSERT_EQ(machine.machine().StartProcess(setup, &exit_code), 0u);
  EXPECT_EQ(exit_code, 0u);
  ProductPaths paths;
  paths.Init("Pelorin");
  EXPECT_EQ(paths.Version(1), "2.1.0.5");
  EXPECT_TRUE(paths.IsProductInstalled());
  fs::remove_all(work);
}

}  // namespace
