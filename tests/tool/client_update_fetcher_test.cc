// The catalog request against pelorin-backend: answers, every failure of the table, the cache of
// SDK-driven installs, the test host, the selection rules, and the app-detail lookup that sends
// the same machine description.
#include "tool/client_update_fetcher.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include "common/global_config.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "common/registry.h"
#include "net/app_detail.h"
#include "net/request_limits.h"
#include "platform/current_machine.h"
#include "support/backend.h"
#include "support/test_machine.h"
#include "support/test_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using pelorin_test::ClosedPort;

// The path under which the back-end records catalog requests; TakeBaseline and NewRequests key on
// it.
constexpr char kCatalogPath[] = "/v3/pcqrv_client_update";

nlohmann::json Component(int type, const std::string& name) {
  return {{"type", type},
          {"name", name},
          {"version", "2.1.0." + std::to_string(type)},
          {"size", 1000 * (type + 1)},
          {"md5", std::string(32, 'a' + type)},
          {"url", "{https}/files/" + name + ".7z"}};
}

// Five components of types 1 to 5, in this order, with code 0; the parsing tests rely on that
// order.
nlohmann::json Catalog() {
  return {{"catalog",
           {{"code", 0},
            {"version", "2.1.0.5"},
            {"exp_id", "exp-7"},
            {"components",
             {Component(1, "Pelorin"), Component(2, "PelorinBox"), Component(3, "Image"),
              Component(4, "PlexaRuntime"), Component(5, "Zentorb")}}}}};
}

// One back-end serves the whole suite, so each test resets its scenario and faults and counts
// requests from a per-test baseline.
class CatalogTest : public ::testing::Test {
 protected:
  // Created once per suite, with the default catalog as its scenario.
  static void SetUpTestSuite() { backend_ = new pelorin_test::Backend(Catalog()); }
  static void TearDownTestSuite() { delete backend_; }

  // SetUp points the client at the back-end's certificate and HTTPS port. The test host is sent to
  // a closed port so that no request reaches it by accident. It also sets channel 2000 with no SDK
  // product, clears earlier results, takes the request baseline and shortens the stall limit.
  void SetUp() override {
    machine_ = std::make_unique<pelorin_test::TestMachine>();
    ProductPaths::Instance().Init("Pelorin");
    setenv("PELORIN_CA_FILE", backend_->ca_file().c_str(), 1);
    UseHost("PELORIN_API_HOST", backend_->https_port());
    // A port that refuses connections: anything sent to the test host fails instead of being
    // answered.
    UseHost("PELORIN_API_TEST_HOST", ClosedPort());
    backend_->ClearFaults();
    backend_->SetScenario(Catalog());
    GlobalConfig& config = GlobalConfig::Instance();
    config.channel_id = 2000;
    config.sdk_product.clear();
    GlobalConfig::Instance().ResetResults();
    TakeBaseline();
    // A silent back-end must not cost the suite the production time-outs.
    net::RequestLimits limits;
    // The "never answers" failure case delays 20000 ms; with this limit the first transport gives
    // up after about 2 s and logs errorcode 28.
    limits.stall_ms = 2000;
    net::SetRequestLimits(limits);
  }
  // Restores the default request limits and removes the variables so that later suites start
  // clean.
  void TearDown() override {
    net::SetRequestLimits(net::RequestLimits());
    Logger::Instance().Stop();
    unsetenv("PELORIN_CA_FILE");
    unsetenv("PELORIN_API_HOST");
    unsetenv("PELORIN_API_TEST_HOST");
  }

  static void UseHost(const char* variable, int port) {
    setenv(variable, ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  }
  // Requests of `path` since the test began (the back-end is shared by the suite).
  std::vector<nlohmann::json> NewRequests(const std::string& path) {
    // Requests returns every request to the path since the suite began, and the first `before` of
    // them are dropped. For example, a baseline of 3 and 5 recorded requests leave the last 2.
    std::vector<nlohmann::json> all = backend_->Requests(path);
    // Checks with count first, because operator[] would insert a zero entry; a path without a
    // baseline counts from the start.
    size_t before = baseline_.count(path) ? baseline_[path] : 0;
    return std::vector<nlohmann::json>(all.begin() + static_cast<ptrdiff_t>(before), all.end());
  }
  // Only these two paths are baselined; NewRequests on any other path returns every request the
  // suite has recorded.
  void TakeBaseline() {
    for (const char* path : {kCatalogPath, "/pc_qrv_client/pcqrv_get_app_detail"}) {
      baseline_[path] = backend_->Requests(path).size();
    }
  }

  // Stops the logger so its file is flushed before reading; logging stays stopped until the next
  // Start.
  std::string LogText() {
    std::string path = Logger::Instance().path();
    Logger::Instance().Stop();
    std::string text;
    platform::Current().ReadFile(path, &text);
    return text;
  }

  static inline pelorin_test::Backend* backend_ = nullptr;
  std::unique_ptr<pelorin_test::TestMachine> machine_;
  std::map<std::string, size_t> baseline_;
};

// Components keep the catalog's order: entry 0 is type 1 with size 2000, entry 4 is type 5. The
// request carries the channel as a number in supply_channel and as text in env_info.media_channel.
// It also carries a 32-character guid that env_info repeats.
TEST_F(CatalogTest, AnswerIsReadInOrderAndTheRequestDescribesTheMachine) {
  ClientUpdateInfo info = RequestClientUpdateInfo();
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(GlobalConfig::Instance().result_code, 0);
  EXPECT_EQ(info.version, "2.1.0.5");
  EXPECT_EQ(info.exp_id, "exp-7");
  ASSERT_THAT(info.components, SizeIs(5));
  EXPECT_EQ(info.components[0].type, ComponentType::Pelorin);
  EXPECT_EQ(info.components[0].name, "Pelorin");
  EXPECT_EQ(info.components[0].size, 2000);
  EXPECT_EQ(info.components[0].md5, std::string(32, 'b'));
  EXPECT_EQ(info.components[4].type, ComponentType::Zentorb);
  EXPECT_EQ(info.components[4].url, backend_->url("/files/Zentorb.7z"));

  auto requests = NewRequests(kCatalogPath);
  ASSERT_THAT(requests, SizeIs(1));
  EXPECT_EQ(requests[0]["status"], 200) << requests[0].dump();  // the back-end's strict checks
  const nlohmann::json& body = requests[0]["body"];
  EXPECT_EQ(body["scene"], 2);
  EXPECT_EQ(body["supply_channel"], 2000);
  EXPECT_EQ(body["oem_type"], 0);
  EXPECT_THAT(body["guid"].get<std::string>(), SizeIs(32));
  EXPECT_EQ(body["env_info"]["guid"], body["guid"]);
  EXPECT_EQ(body["env_info"]["media_channel"], "2000");
  EXPECT_EQ(body["env_info"]["login_openid"], "");
}

// `detail` is compared in order with detail_code_0 to detail_code_3; a null `log` skips the log
// check.
struct FailureCase {
  const char* name;
  const char* responses;  // the catalog service's answer override (JSON); null: unreachable host
  int result_code;
  int detail[4];
  bool ok;
  const char* log;
};

// In this table, result 0 means the catalog was obtained, 1 means both transports failed, and 6
// means an answer arrived but was refused. Detail codes stay 0 unless both transports fail.
// detail_code_2 and detail_code_3 carry the httpcode and errorcode of the winhttp line. A
// status-200 answer with an empty body counts as a transport failure with code 200. "times": 1
// limits an override to one request, so the second transport gets the normal catalog.
TEST_F(CatalogTest, FailureTable) {
  const FailureCase cases[] = {
      {"first transport fails, second answers",
       R"({"status": 500, "times": 1})",
       0,
       {0, 0, 0, 0},
       true,
       "curl post error, httpcode 500, errorcode 0"},
      {"first transport meets a server that never answers, second answers",
       R"({"delay_ms": 20000, "times": 1})",
       0,
       {0, 0, 0, 0},
       true,
       "curl post error, httpcode 0, errorcode 28"},
      {"both transports get an error status",
       R"({"status": 503})",
       1,
       {503, 0, 503, 0},
       false,
       "winhttp post error, httpcode 503, errorcode 0"},
      {"host unreachable",
       nullptr,
       1,
       {0, 7, 404, 12029},
       false,
       "winhttp post error, httpcode 404, errorcode 12029"},
      {"empty body",
       R"({"status": 200, "body": ""})",
       1,
       {200, 0, 200, 0},
       false,
       "curl post error, httpcode 200, errorcode 0"},
      {"body not JSON",
       R"({"status": 200, "body": "<html>"})",
       6,
       {0, 0, 0, 0},
       false,
       "json parse fail"},
      {"code 1 with valid data",
       R"({"status": 200, "body": {"code": 1, "data": {"version": "1", "components": [
           {"type": 1, "name": "P", "url": "u", "md5": "m", "version": "v", "size": 1}]}}})",
       6,
       {0, 0, 0, 0},
       false,
       nullptr},
      {"components missing",
       R"({"status": 200, "body": {"code": 0, "data": {"version": "1"}}})",
       6,
       {0, 0, 0, 0},
       false,
       "json parse fail, data.components is missing"},
      {"size is text",
       R"({"status": 200, "body": {"code": 0, "data": {"version": "1", "components": [
           {"type": 1, "name": "P", "url": "u", "md5": "m", "version": "v", "size": "12"}]}}})",
       6,
       {0, 0, 0, 0},
       false,
       "json parse fail, component.size is not an integer"},
      {"empty component list",
       R"({"status": 200, "body": {"code": 0, "data": {"version": "1", "components": []}}})",
       6,
       {0, 0, 0, 0},
       false,
       nullptr},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Results are cleared per case, since each request writes its codes into the shared
    // GlobalConfig.
    GlobalConfig::Instance().ResetResults();
    Logger::Instance().Start("catalog_test");
    if (c.responses == nullptr) {
      UseHost("PELORIN_API_HOST", ClosedPort());
    } else {
      // Restores the real port every round, because the unreachable case redirects the API host
      // and later cases must reach the back-end again.
      UseHost("PELORIN_API_HOST", backend_->https_port());
      nlohmann::json scenario = Catalog();
      // The override sits under responses.catalog and replaces the catalog service's normal
      // answer.
      scenario["responses"] = {{"catalog", nlohmann::json::parse(c.responses)}};
      backend_->SetScenario(scenario);
    }
    ClientUpdateInfo info = RequestClientUpdateInfo();
    GlobalConfig& config = GlobalConfig::Instance();
    EXPECT_EQ(info.ok, c.ok);
    EXPECT_EQ(config.result_code, c.result_code);
    EXPECT_EQ(config.detail_code_0, c.detail[0]);
    EXPECT_EQ(config.detail_code_1, c.detail[1]);
    EXPECT_EQ(config.detail_code_2, c.detail[2]);
    EXPECT_EQ(config.detail_code_3, c.detail[3]);
    std::string log = LogText();
    // A case without a log text leaves the log unchecked.
    if (c.log != nullptr) {
      EXPECT_THAT(log, HasSubstr(c.log));
    }
  }
}

// With api_debug_mode set to 1 under the product key in the current-user hive, requests go to
// PELORIN_API_TEST_HOST. The main host is closed, so success shows the test host was used.
TEST_F(CatalogTest, ApiDebugModeInCurrentUserSelectsTheTestHost) {
  UseHost("PELORIN_API_HOST", ClosedPort());
  UseHost("PELORIN_API_TEST_HOST", backend_->https_port());
  ASSERT_TRUE(registry::WriteNumber(platform::Hive::kCurrentUser,
                                    ProductPaths::Instance().ProductKey(), "api_debug_mode", 1));
  ClientUpdateInfo info = RequestClientUpdateInfo();
  EXPECT_TRUE(info.ok);
  EXPECT_EQ(GlobalConfig::Instance().detail_code_1, 0);  // libcurl got there at once
  EXPECT_THAT(NewRequests(kCatalogPath), SizeIs(1));
}

// With an SDK product set, GetClientUpdateInfo caches the catalog per channel id. A repeat for the
// same channel sends no request and returns an identical result, exp_id included. A different
// channel is asked afresh.
TEST_F(CatalogTest, SdkProductReusesTheCachedCatalogOfTheChannel) {
  GlobalConfig& config = GlobalConfig::Instance();
  config.sdk_product = "com.host.game";
  // 2300200001 is above the largest 32-bit signed value; the request must carry it unchanged as an
  // unsigned number.
  config.channel_id = 2300200001;
  ClientUpdateInfo first = GetClientUpdateInfo();
  ASSERT_TRUE(first.ok);
  EXPECT_THAT(NewRequests(kCatalogPath), SizeIs(1));
  EXPECT_EQ(NewRequests(kCatalogPath)[0]["body"]["supply_channel"], 2300200001u);

  ClientUpdateInfo second = GetClientUpdateInfo();  // the second run of the same channel
  ASSERT_TRUE(second.ok);
  EXPECT_THAT(NewRequests(kCatalogPath), SizeIs(1));
  EXPECT_EQ(ToJson(second), ToJson(first));
  EXPECT_EQ(second.exp_id, "exp-7");

  // Checked before switching channels: nothing has been stored for channel 1 yet.
  EXPECT_FALSE(LoadCachedClientUpdateInfo(1).has_value());
  config.channel_id = 1;
  GetClientUpdateInfo();
  EXPECT_THAT(NewRequests(kCatalogPath), SizeIs(2));

  // Without an SDK product the back-end is asked every time and nothing is cached.
  config.sdk_product.clear();
  // No SDK product: every call is sent, and the result is not cached for channel 77.
  config.channel_id = 77;
  GetClientUpdateInfo();
  EXPECT_THAT(NewRequests(kCatalogPath), SizeIs(3));
  EXPECT_FALSE(LoadCachedClientUpdateInfo(77).has_value());
  // Removes the one cache entry written earlier in this test.
  DeleteCachedClientUpdateInfo(2300200001);
  EXPECT_FALSE(LoadCachedClientUpdateInfo(2300200001).has_value());
}

// Builds one component per type 0 to 7, each with size type*10 and its type name. Without a full
// install, Pelorin is always kept. Engine 1 adds PelorinBox and Image, and engine 2 or client type
// 4 adds PlexaRuntime. A full install keeps everything, and the input order is always kept.
TEST(ComponentSelectionTest, RulesKeepTheOrder) {
  std::vector<data::Component> all;
  for (int type = 0; type <= 7; ++type) {
    all.push_back({type * 10, static_cast<ComponentType>(type),
                   ComponentTypeName(static_cast<ComponentType>(type)), "", "", ""});
  }
  auto names = [](const std::vector<data::Component>& list) {
    std::string text;
    for (const auto& c : list) text += c.name + " ";
    return text;
  };
  struct Case {
    bool full_install;
    int engine_type;
    int client_type;
    const char* kept;
  };
  const Case cases[] = {
      {false, 0, -1, "Pelorin "},
      {false, 1, -1, "Pelorin PelorinBox Image "},
      {false, 2, -1, "Pelorin PlexaRuntime "},
      {false, 0, 4, "Pelorin PlexaRuntime "},
      {false, 1, 4, "Pelorin PelorinBox Image PlexaRuntime "},
      {true, 0, -1,
       "Other Pelorin PelorinBox Image PlexaRuntime Zentorb ZXApplet HybridCloudRuntime "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept);
    std::vector<data::Component> kept =
        SelectComponents(all, c.full_install, c.engine_type, c.client_type);
    EXPECT_EQ(names(kept), c.kept);
  }
  // Only Image and PelorinBox with engine 0: nothing is left, and nothing to download.
  std::vector<data::Component> box_and_image = {all[3], all[2]};
  EXPECT_TRUE(SelectComponents(box_and_image, false, 0, -1).empty());
  // Engine 1 keeps types 1, 2 and 3, with sizes 10+20+30=60.
  EXPECT_EQ(TotalSize(SelectComponents(all, false, 1, -1)), 10 + 20 + 30);
}

// ComponentProblem returns "" for a usable entry, otherwise a reason. FindUnusableComponent
// returns a message naming the first bad entry by index and name. The good entry uses an
// upper-case md5 and an https url. The second case shows that a scheme in capitals, size 0, type
// Other and a dotted name are also accepted.
TEST(CatalogValidationTest, EntriesThatCannotBeUsedSpoilTheCatalog) {
  const data::Component good{1000, ComponentType::Pelorin, "Pelorin",
                             "https://cdn.example/Pelorin.7z", std::string(32, 'A'), "2.1"};
  struct Case {
    const char* what;
    std::function<void(data::Component&)> change;
    const char* problem;  // "" for a usable entry
  };
  const Case cases[] = {
      {"good", [](data::Component&) {}, ""},
      {"plain http, zero size, type Other, dotted name",
       [](data::Component& c) {
         c.url = "HTTP://cdn.example/a";
         c.size = 0;
         c.type = ComponentType::Other;
         c.name = "Pelorin.v2";
       },
       ""},
      {"climbing name", [](data::Component& c) { c.name = "../../x"; }, "path or reserved"},
      {"backslash", [](data::Component& c) { c.name = "a\\b"; }, "path or reserved"},
      {"drive", [](data::Component& c) { c.name = "C:\\Windows\\x"; }, "path or reserved"},
      {"absolute", [](data::Component& c) { c.name = "/etc/passwd"; }, "path or reserved"},
      {"dot dot", [](data::Component& c) { c.name = ".."; }, "relative directory"},
      {"empty", [](data::Component& c) { c.name = ""; }, "empty"},
      {"NUL inside", [](data::Component& c) { c.name = std::string("Pel\0orin", 8); }, "control"},
      {"trailing dot", [](data::Component& c) { c.name = "Pelorin."; }, "ends in a dot"},
      {"device CON", [](data::Component& c) { c.name = "CON"; }, "device"},
      {"device nul with extension", [](data::Component& c) { c.name = "nul.txt"; }, "device"},
      {"device COM1", [](data::Component& c) { c.name = "com1"; }, "device"},
      {"device LPT9", [](data::Component& c) { c.name = "LPT9"; }, "device"},
      {"negative size", [](data::Component& c) { c.size = -1; }, "size is negative"},
      {"type 99", [](data::Component& c) { c.type = static_cast<ComponentType>(99); }, "type"},
      {"type -1", [](data::Component& c) { c.type = static_cast<ComponentType>(-1); }, "type"},
      {"md5 zz", [](data::Component& c) { c.md5 = "zz"; }, "md5"},
      {"md5 33 digits", [](data::Component& c) { c.md5 = std::string(33, 'a'); }, "md5"},
      {"md5 with a non-digit", [](data::Component& c) { c.md5 = std::string(31, 'a') + "g"; },
       "md5"},
      {"file url", [](data::Component& c) { c.url = "file:///etc/shadow"; }, "url"},
      {"no scheme", [](data::Component& c) { c.url = "cdn.example/a.7z"; }, "url"},
  };
  data::Component first = good;
  // A different name keeps the pair from failing as a repeated name, so the only problem seen is
  // the change to the entry at index 1.
  first.name = "PlexaRuntime";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    data::Component entry = good;
    c.change(entry);
    std::optional<std::string> found = FindUnusableComponent({first, entry});
    if (c.problem[0] == '\0') {
      EXPECT_EQ(ComponentProblem(entry), "");
      // gtest streams the message only when the expectation fails, that is, only when `found`
      // holds a value.
      EXPECT_FALSE(found.has_value()) << *found;
    } else {
      EXPECT_THAT(ComponentProblem(entry), HasSubstr(c.problem));
      ASSERT_TRUE(found.has_value());
      EXPECT_THAT(*found, HasSubstr("component 1 "));  // the second entry is named
      EXPECT_THAT(*found, HasSubstr(c.problem));
    }
  }
  // Two sizes that do not add up within 64 bits.
  data::Component huge = good;
  // One entry of INT64_MAX fits, but two cannot be added in 64 bits, and the second entry is
  // reported.
  huge.size = INT64_MAX;
  EXPECT_EQ(FindUnusableComponent({huge}), std::nullopt);
  EXPECT_THAT(FindUnusableComponent({huge, huge}).value_or(""),
              HasSubstr("component 1 \"Pelorin\": the total size overflows"));
  // Names that one directory would hold as the same file: compared without regard to case, as
  // Windows compares them (beyond ASCII too).
  for (const char* same : {"Pelorin", "pELORIN", "PELORIN"}) {
    data::Component again = good;
    again.name = same;
    EXPECT_THAT(FindUnusableComponent({good, first, again}).value_or(""),
                HasSubstr(std::string("component 2 \"") + same +
                          "\": the name repeats an earlier one"));
  }
  // í and Í count as the same letter, so the second name repeats the first.
  data::Component accented = good, upper = good;
  accented.name = "Pelorín";
  upper.name = "PELORÍN";
  EXPECT_THAT(FindUnusableComponent({accented, upper}).value_or(""), HasSubstr("repeats"));
}

TEST_F(CatalogTest, UnusableEntryGivesResult6AndOneLogLineNamingIt) {
  nlohmann::json scenario = Catalog();
  // Index 2 is the Image entry; a single bad name rejects the whole catalog.
  scenario["catalog"]["components"][2]["name"] = "..\\..\\Windows";
  backend_->SetScenario(scenario);
  Logger::Instance().Start("catalog_test");
  ClientUpdateInfo info = RequestClientUpdateInfo();
  EXPECT_FALSE(info.ok);
  EXPECT_TRUE(info.components.empty());
  EXPECT_EQ(GlobalConfig::Instance().result_code, 6);
  // In the log the backslashes of the name appear doubled, as the raw string shows.
  EXPECT_THAT(LogText(), HasSubstr(R"(unusable catalog, component 2 "..\\..\\Windows": )"));
}

// GetAppDetail sends a found package's request once and answers repeats without a new request.
// Misses are not kept, so two lookups of com.missing send two requests, 3 in all.
TEST_F(CatalogTest, AppDetailIsAskedOncePerFoundPackageAndAgainAfterAMiss) {
  constexpr char kPath[] = "/pc_qrv_client/pcqrv_get_app_detail";
  backend_->SetScenario({{"apps",
                          {{"com.found",
                            {{"pkg_name", "com.found"},
                             {"app_name", "Found"},
                             {"icon", "https://i/1.png"},
                             {"downloader_icon", "https://i/2.png"}}}}}});
  net::AppDetail detail = net::GetAppDetail("com.found");
  ASSERT_TRUE(detail.found);
  EXPECT_EQ(detail.app_name, "Found");
  // Fields absent from the answer, such as developer, stay empty optionals.
  EXPECT_FALSE(detail.developer.has_value());
  EXPECT_TRUE(net::GetAppDetail("com.found").found);
  EXPECT_THAT(NewRequests(kPath), SizeIs(1));
  EXPECT_EQ(NewRequests(kPath)[0]["status"], 200);

  EXPECT_FALSE(net::GetAppDetail("com.missing").found);
  EXPECT_FALSE(net::GetAppDetail("com.missing").found);
  EXPECT_THAT(NewRequests(kPath), SizeIs(3));

  // Once the back-end knows com.missing, the next lookup asks again and finds it, developer
  // included.
  backend_->PatchScenario({{"apps",
                            {{"com.missing",
                              {{"pkg_name", "com.missing"},
                               {"app_name", "Late"},
                               {"icon", ""},
                               {"downloader_icon", ""},
                               {"developer", "Dev Co"}}}}}});
  detail = net::GetAppDetail("com.missing");
  EXPECT_TRUE(detail.found);
  EXPECT_EQ(detail.developer, "Dev Co");
}

}  // namespace
