// pelorin-backend seen from a client: libcurl against a running instance.

#include "support/backend.h"
#include "support/test_util.h"

#include "report/crypto.h"
#include "report/wire_format.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <atomic>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pelorin_test::Backend;
using pelorin_test::Md5Hex;

// One exchange as Perform saw it. A transport failure shows in `code`, and `status` stays 0 when
// no response arrived.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last response only
  std::string body;
  double seconds = 0;
  std::string effective_url;
  // Parses without exceptions, so a body that is not JSON gives a discarded value. Comparisons on
  // it then fail as ordinary expectations instead of throwing.
  json Json() const { return json::parse(body, nullptr, false); }
};

struct Request {
  std::string url;
  std::string method = "GET";  // GET, HEAD, POST
  std::string body;
  std::vector<std::string> headers;
  std::string range;
  std::string ca;  // empty: no CA given (verification still on)
  bool follow = false;
  // Owned by the caller, who frees it after Perform returns. Perform only hands it to libcurl.
  curl_mime* mime = nullptr;
};

// Returning the full byte count tells libcurl the chunk was taken. Any other count would abort the
// transfer.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) headers->clear();  // a new response (after a redirect)
  // Lines without a colon, such as the status line and the blank line after the headers, store
  // nothing. A repeated header keeps its last value.
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // Names are lower-cased so lookups do not depend on the server's capitalisation.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*headers)[name] = value;
  }
  return size * n;
}

// Each request gets its own easy handle, cleaned up before returning, so no connection or state
// carries over between requests. Errors come back in the Reply and nothing is thrown.
Reply Perform(const Request& r) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : r.headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  // Stops libcurl from using signals for its timeouts. The 60-second timeout bounds a hung server.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // Sends "../" and "/./" segments exactly as written. The path-escape tests depend on the server
  // receiving them unnormalised.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // With ca empty, libcurl verifies against its default store. Peer verification is never turned
  // off here.
  if (!r.ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, r.ca.c_str());
  if (r.follow) curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  if (!r.range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, r.range.c_str());
  // HEAD gets no body. Content-Length and the other headers are still recorded.
  if (r.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (r.method == "POST") {
    if (r.mime != nullptr) {
      curl_easy_setopt(curl, CURLOPT_MIMEPOST, r.mime);
    } else {
      // An explicit size lets the body carry any bytes, including NULs. libcurl reads r.body in
      // place, and it lives until Perform returns.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(r.body.size()));
    }
  }
  auto start = std::chrono::steady_clock::now();
  reply.code = curl_easy_perform(curl);
  reply.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The timer covers only curl_easy_perform, so seconds includes any delay or rate limit the
  // server applies.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  if (effective != nullptr) reply.effective_url = effective;
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

json EnvInfo() { return Backend::SampleEnvInfo(); }

// A complete, valid catalog request. BadRequestsAreRefusedWith4xx derives its failing bodies by
// changing one member of it.
json CatalogRequest() {
  return {{"guid", "0123456789abcdef0123456789abcdef"},
          {"scene", 2},
          {"supply_channel", 2000u},
          {"oem_type", 0},
          {"env_info", EnvInfo()}};
}

// The shape the recall service checks: bid, cmd "RecallBbsFeedbackCfg", and a requestId written as
// an upper-case GUID. The lower-case form is refused in BadRequestsAreRefusedWith4xx.
json FeedbackRequest() {
  return {
      {"condition",
       {{"bid", "qrvpcclient"},
        {"listS", {{"scene", {{"repStr", {"installer"}}}}, {"error_code", {{"repStr", {"3"}}}}}}}},
      {"reqHead",
       {{"cmd", "RecallBbsFeedbackCfg"}, {"requestId", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"}}}};
}

// "Content-Type:" with nothing after the colon makes libcurl drop the Content-Type it would add
// for a posted body. The catalog test checks that the journal shows no content-type.
const std::vector<std::string> kPcQrv = {"Content-Type:", "Ruz-Access-Businessid: pc_qrv"};

// Posts `data` as the installer's diagnosis form (two plain fields whose names end in a colon,
// then the file part) under `remote_path`, which is put into the query as given.
Reply PostUpload(const Backend& backend, const std::string& remote_path, std::string_view data) {
  // This handle exists only to create the form. The request itself goes through Perform's own
  // handle, and both the form and this handle are freed afterwards.
  CURL* curl = curl_easy_init();
  curl_mime* mime = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "cache-control:");
  curl_mime_data(part, "no-cache", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(mime);
  curl_mime_name(part, "content-type:");
  curl_mime_data(part, "multipart/form-data", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(mime);
  curl_mime_name(part, "file");
  curl_mime_filename(part, "data");
  curl_mime_data(part, data.data(), data.size());
  Request r;
  // remote_path is appended without escaping, so the refusal tests can send percent-encoded and
  // dot segments byte for byte.
  r.url = backend.url("/upload/callback_log?remote_path=" + remote_path);
  r.method = "POST";
  r.mime = mime;
  r.ca = backend.ca_file();
  Reply reply = Perform(r);
  curl_mime_free(mime);
  curl_easy_cleanup(curl);
  return reply;
}

class BackendTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The content directory's name carries the process id, so
  // concurrent runs on one host do not share files.
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    content_ = new fs::path(fs::temp_directory_path() /
                            ("pelorin-backend-content-" + std::to_string(getpid())));
    fs::create_directories(*content_ / "sub");
    std::mt19937 rng(7);
    // 300,000 bytes from seed 7 become Pelorin.7z. The range cases below rely on exactly this
    // size.
    data_ = new std::string(300000, '\0');
    for (auto& c : *data_) c = static_cast<char>(rng());
    std::ofstream(*content_ / "Pelorin.7z", std::ios::binary) << *data_;
    std::ofstream(*content_ / "sub" / "Image.7z", std::ios::binary) << "image archive";
    std::ofstream(*content_ / "empty.bin", std::ios::binary);
    // A file beside the content directory and a link inside it that points to that file. The link
    // lets the path-escape test check that links are not followed out of the directory.
    std::ofstream(*content_ / ".." / ("outside-" + std::to_string(getpid()))) << "secret";
    fs::create_symlink("../outside-" + std::to_string(getpid()), *content_ / "link");
  }
  // Removes the outside file and the content tree, then frees the suite's heap objects.
  static void TearDownTestSuite() {
    fs::remove(content_->parent_path() / ("outside-" + std::to_string(getpid())));
    fs::remove_all(*content_);
    delete content_;
    delete data_;
  }

  void SetUp() override {
    // A fresh backend per test, so faults, scenario overrides and the journal never leak between
    // tests. "{http}" and "{https}" are filled in by the backend: the tests compare them with
    // http_file_url, url and file_url.
    json scenario = {
        {"catalog",
         {{"version", "2.1.0.5"},
          {"exp_id", "exp-7"},
          {"components",
           {{{"type", 1}, {"name", "Pelorin"}, {"version", "2.1.0.5"}, {"file", "Pelorin.7z"}},
            {{"type", 3},
             {"name", "Image"},
             {"version", "3.0"},
             {"url", "{http}/files/sub/Image.7z"},
             {"size", 13},
             {"md5", "0123"}}}}}},
        {"policy",
         {{"need_update", 1},
          {"policy_id", 5},
          {"supply_id", 6},
          {"download_url", "{https}/files/PelorinInstaller.exe"}}},
        {"apps",
         {{"com.example.game",
           {{"pkg_name", "com.example.game"},
            {"app_name", "Game"},
            {"icon", "{https}/icon.png"},
            {"downloader_icon", "{https}/dl.png"},
            {"developer", "Dev"}}}}},
        {"feedback_group", {{"zx_number", 987654321}, {"zx_group_link", "https://g.example/j"}}}};
    // --max-upload 1048576 sets a 1 MiB cap, which the 2 MiB post in BadRequestsAreRefusedWith4xx
    // exceeds.
    backend_ = std::make_unique<Backend>(scenario, content_->string(),
                                         std::vector<std::string>{"--max-upload", "1048576"});
  }

  // Posts over the https port, verified against the backend's generated CA, with the catalog's
  // headers unless others are given.
  Reply Post(const std::string& path, const json& body,
             const std::vector<std::string>& headers = kPcQrv) {
    Request r;
    r.url = backend_->url(path);
    r.method = "POST";
    r.body = body.dump();
    r.headers = headers;
    r.ca = backend_->ca_file();
    return Perform(r);
  }

  // Fetches over the plain http file URL, so no CA is needed. An empty range sends no Range
  // header.
  Reply Get(const std::string& file, const std::string& range = "",
            const std::string& method = "GET") {
    Request r;
    r.url = backend_->http_file_url(file);
    r.range = range;
    r.method = method;
    return Perform(r);
  }

  // Heap pointers because they are set up once per suite in SetUpTestSuite and deleted in
  // TearDownTestSuite.
  static fs::path* content_;
  static std::string* data_;
  std::unique_ptr<Backend> backend_;
};

fs::path* BackendTest::content_ = nullptr;
std::string* BackendTest::data_ = nullptr;

// --- services -------------------------------------------------------------------------------

TEST_F(BackendTest, CatalogAnswersWithFileFactsAndIsJournaled) {
  Reply reply = Post("/v3/pcqrv_client_update", CatalogRequest());
  ASSERT_EQ(reply.code, CURLE_OK);
  ASSERT_EQ(reply.status, 200);
  json answer = reply.Json();
  EXPECT_EQ(answer["code"], 0);
  EXPECT_EQ(answer["data"]["version"], "2.1.0.5");
  EXPECT_EQ(answer["data"]["exp_id"], "exp-7");
  const json& pelorin = answer["data"]["components"][0];
  // The scenario gave only a file name for this component. The backend fills size and md5 from the
  // served file and drops "file" from the answer.
  EXPECT_EQ(pelorin["size"], data_->size());
  EXPECT_EQ(pelorin["md5"], Md5Hex(*data_));
  EXPECT_EQ(pelorin["url"], backend_->file_url("Pelorin.7z"));
  EXPECT_FALSE(pelorin.contains("file"));
  const json& image = answer["data"]["components"][1];
  EXPECT_EQ(image["url"], backend_->http_file_url("sub/Image.7z"));
  EXPECT_EQ(image["md5"], "0123");  // given members are kept

  // The catalog's URL serves the archive it describes.
  Request r;
  // The https file URL the catalog returned, fetched with the generated CA.
  r.url = pelorin["url"];
  r.ca = backend_->ca_file();
  Reply archive = Perform(r);
  EXPECT_EQ(archive.status, 200);
  EXPECT_EQ(Md5Hex(archive.body), pelorin["md5"]);

  // The journal holds one entry per request to this path, including its port, headers, the size
  // and md5 of the raw body, and the body parsed.
  auto entries = backend_->Requests("/v3/pcqrv_client_update");
  ASSERT_EQ(entries.size(), 1u);
  const json& e = entries[0];
  EXPECT_EQ(e["method"], "POST");
  EXPECT_EQ(e["port"], "https");
  EXPECT_EQ(e["service"], "catalog");
  EXPECT_EQ(e["status"], 200);
  EXPECT_EQ(e["headers"]["ruz-access-businessid"], "pc_qrv");
  EXPECT_FALSE(e["headers"].contains("content-type"));
  EXPECT_EQ(e["body_size"], CatalogRequest().dump().size());
  EXPECT_EQ(e["body_md5"], Md5Hex(CatalogRequest().dump()));
  EXPECT_EQ(e["body"], CatalogRequest());
  EXPECT_FALSE(e["time"].get<std::string>().empty());
}

TEST_F(BackendTest, PolicyAppDetailAndFeedbackAnswerInTheirForms) {
  json policy_request = {{"env_info", EnvInfo()}, {"report_data", "{}"}, {"version", "1.0.0.1"}};
  // The policy's download_url placeholder comes back as the https file URL of the installer.
  json policy = Post("/pc_qrv/pcqrv_get_downloader_policy", policy_request).Json();
  EXPECT_EQ(policy["msg"], "SUCCESS");
  EXPECT_EQ(policy["data"]["need_update"], 1);
  EXPECT_EQ(policy["data"]["policy_id"], 5);
  EXPECT_EQ(policy["data"]["supply_id"], 6);
  EXPECT_EQ(policy["data"]["download_url"], backend_->file_url("PelorinInstaller.exe"));

  json known = Post("/pc_qrv_client/pcqrv_get_app_detail",
                    {{"pkg_name", "com.example.game"}, {"env_info", EnvInfo()}})
                   .Json();
  const json& app = known["data"]["apps"]["com.example.game"];
  EXPECT_EQ(app["app_name"], "Game");
  EXPECT_EQ(app["icon"], backend_->url("/icon.png"));
  EXPECT_EQ(app["developer"], "Dev");
  // An unknown package is no error: the answer is an empty apps object.
  json unknown = Post("/pc_qrv_client/pcqrv_get_app_detail",
                      {{"pkg_name", "com.other"}, {"env_info", EnvInfo()}})
                     .Json();
  EXPECT_TRUE(unknown["data"]["apps"].is_object());
  EXPECT_TRUE(unknown["data"]["apps"].empty());

  // The recall service needs its own business id. The catalog's id is refused there, as the
  // bad-request cases check.
  Reply feedback = Post("/pcqrvopen/pcqrv_recall", FeedbackRequest(),
                        {"Content-Type: application/json", "Ruz-Access-Businessid: qrvpcclient"});
  ASSERT_EQ(feedback.status, 200);
  // The group is JSON text inside the JSON answer.
  std::string content = feedback.Json()["queue"][0]["items"][0]["fieldS"]["content"];
  json inner = json::parse(content);
  EXPECT_EQ(inner[0]["zx_number"], 987654321);
  EXPECT_EQ(inner[0]["zx_group_link"], "https://g.example/j");
}

TEST_F(BackendTest, DiagnosisUploadKeepsTheFilePart) {
  // A remote path of several segments, kept as written in the query.
  Reply reply = PostUpload(*backend_, "pelorin/diagnosis/2026/12/13/0f3c/176.7z",
                           std::string_view(*data_).substr(0, 100000));
  EXPECT_EQ(reply.status, 200);

  auto entries = backend_->Requests("/upload/callback_log");
  ASSERT_EQ(entries.size(), 1u);
  const json& e = entries[0];
  EXPECT_EQ(e["params"]["remote_path"], "pelorin/diagnosis/2026/12/13/0f3c/176.7z");
  EXPECT_EQ(e["fields"]["cache-control:"], "no-cache");
  EXPECT_EQ(e["upload"]["filename"], "data");
  EXPECT_EQ(e["upload"]["size"], 100000);
  const std::string expected = data_->substr(0, 100000);
  EXPECT_EQ(e["upload"]["md5"], Md5Hex(expected));
  // Reads back the copy the backend saved on disk and compares it with the bytes sent.
  std::ifstream saved(e["upload"]["saved"].get<std::string>(), std::ios::binary);
  std::stringstream bytes;
  bytes << saved.rdbuf();
  EXPECT_EQ(bytes.str(), expected);
  // Kept under its remote path, where support staff look for it.
  EXPECT_EQ(fs::path(e["upload"]["saved"].get<std::string>()),
            fs::path(backend_->state_dir()) / "uploads/pelorin/diagnosis/2026/12/13/0f3c/176.7z");
}

TEST_F(BackendTest, UploadRemotePathsThatWouldLeaveTheUploadDirectoryAreRefused) {
  // Each path is refused with 400 and journaled with remote_path in the reason. The list covers
  // parent segments, an absolute path, an empty segment, a dot segment, percent-encoded
  // backslashes, an encoded drive colon and an encoded newline.
  for (const char* remote : {"../outside.7z", "a/../../outside.7z", "/abs.7z", "a//b.7z",
                             "a/./b.7z", "a%5C..%5C..%5Cb.7z", "c%3A/b.7z", "a/b%0A.7z"}) {
    SCOPED_TRACE(remote);
    Reply reply = PostUpload(*backend_, remote, "7z");
    EXPECT_EQ(reply.status, 400);
    auto entries = backend_->Requests("/upload/callback_log");
    ASSERT_FALSE(entries.empty());
    EXPECT_NE(entries.back().value("error", "").find("remote_path"), std::string::npos);
  }
  // Nothing landed beside the upload directory.
  EXPECT_FALSE(fs::exists(fs::path(backend_->state_dir()) / "outside.7z"));
  // Nothing landed in the two places the encoded forms would reach after decoding.
  EXPECT_FALSE(fs::exists(fs::path(backend_->state_dir()) / "uploads" / "b.7z"));
}

TEST_F(BackendTest, BadRequestsAreRefusedWith4xx) {
  json missing_env_member = CatalogRequest();
  missing_env_member["env_info"].erase("max_disk_size");
  json mistyped = CatalogRequest();
  mistyped["env_info"]["physical_memory"] = "8";
  json negative_channel = CatalogRequest();
  negative_channel["supply_channel"] = -1;
  json bad_guid = FeedbackRequest();
  bad_guid["reqHead"]["requestId"] = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  json bad_cmd = FeedbackRequest();
  bad_cmd["reqHead"]["cmd"] = "Other";
  const std::vector<std::string> feedback_headers = {"Ruz-Access-Businessid: qrvpcclient"};

  // In the depth cases, the outer object counts as one level. 127 brackets give 128 levels, which
  // are parsed and then refused because guid is no string. 128 brackets give 129 levels and are
  // refused as too deep.
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::vector<std::string> headers;
    long status;
    const char* error;  // part of the journaled reason
  } cases[] = {
      {"no business header",
       "/v3/pcqrv_client_update",
       CatalogRequest().dump(),
       {},
       400,
       "missing header"},
      {"feedback value on the catalog", "/v3/pcqrv_client_update", CatalogRequest().dump(),
       feedback_headers, 400, "not \"pc_qrv\""},
      {"catalog value on feedback", "/pcqrvopen/pcqrv_recall", FeedbackRequest().dump(), kPcQrv,
       400, "not \"qrvpcclient\""},
      {"not JSON", "/v3/pcqrv_client_update", "{\"guid\":", kPcQrv, 400, "not a JSON object"},
      {"env member missing", "/v3/pcqrv_client_update", missing_env_member.dump(), kPcQrv, 400,
       "env_info.max_disk_size"},
      {"env member mistyped", "/v3/pcqrv_client_update", mistyped.dump(), kPcQrv, 400,
       "env_info.physical_memory"},
      {"signed channel", "/v3/pcqrv_client_update", negative_channel.dump(), kPcQrv, 400,
       "supply_channel"},
      {"policy without version", "/pc_qrv/pcqrv_get_downloader_policy",
       json{{"env_info", EnvInfo()}, {"report_data", ""}}.dump(), kPcQrv, 400, "version"},
      {"app detail without package", "/pc_qrv_client/pcqrv_get_app_detail",
       json{{"env_info", EnvInfo()}}.dump(), kPcQrv, 400, "pkg_name"},
      {"lower-case request id", "/pcqrvopen/pcqrv_recall", bad_guid.dump(), feedback_headers, 400,
       "requestId"},
      {"wrong command", "/pcqrvopen/pcqrv_recall", bad_cmd.dump(), feedback_headers, 400, "cmd"},
      {"upload without remote path", "/upload/callback_log", "x", {}, 400, "multipart"},
      // Hostile shapes: the server answers them and stays up.
      {"128 levels are parsed", "/v3/pcqrv_client_update",
       "{\"guid\":" + std::string(127, '[') + std::string(127, ']') + "}", kPcQrv, 400,
       "guid"},
      {"129 levels are refused", "/v3/pcqrv_client_update",
       "{\"guid\":" + std::string(128, '[') + std::string(128, ']') + "}", kPcQrv, 400,
       "nested deeper than 128"},
      {"100000 open brackets", "/v3/pcqrv_client_update", std::string(100000, '['), kPcQrv, 400,
       "nested deeper than 128"},
      {"header that is not UTF-8", "/v3/pcqrv_client_update", CatalogRequest().dump(),
       {"Ruz-Access-Businessid: pc_qrv\xff\xfe"}, 400, "not UTF-8"},
  };
  // Every case is posted over https and must be refused with the same status in the HTTP line and
  // in the JSON "code" member. The journal's last entry for the path must carry a reason
  // containing the case's text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.url = backend_->url(c.path);
    r.method = "POST";
    r.body = c.body;
    r.headers = c.headers;
    r.ca = backend_->ca_file();
    Reply reply = Perform(r);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.Json()["code"], c.status);
    auto entries = backend_->Requests(c.path);
    ASSERT_FALSE(entries.empty());
    EXPECT_NE(entries.back().value("error", "").find(c.error), std::string::npos)
        << entries.back().dump();
  }

  // A GET on a POST-only service gives 405. An unknown path gives 404 and is still journaled with
  // its status.
  Request get;
  get.url = backend_->url("/v3/pcqrv_client_update");
  get.ca = backend_->ca_file();
  EXPECT_EQ(Perform(get).status, 405);
  get.url = backend_->url("/no/such/service");
  EXPECT_EQ(Perform(get).status, 404);
  EXPECT_EQ(backend_->Requests("/no/such/service").at(0)["status"], 404);

  // Bodies above the upload cap are refused before they are read whole.
  Request big;
  big.url = backend_->url("/upload/callback_log?remote_path=a");
  big.method = "POST";
  // 2 << 20 is 2 MiB, above the 1 MiB cap set in SetUp, so the answer is 413.
  big.body = std::string(2 << 20, 'x');
  big.ca = backend_->ca_file();
  EXPECT_EQ(Perform(big).status, 413);
}

TEST_F(BackendTest, SlowHeaderClientsDoNotStarveOthers) {
  // More clients than the ready workers, each sending one header line every 4 s and never the
  // end of its headers.
  constexpr int kSlow = 80;
  std::vector<int> sockets;
  // Plain TCP clients on the http port. Each sends a request line and a Host header but never the
  // blank line that ends the headers.
  for (int i = 0; i < kSlow; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(backend_->http_port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string start = "GET /files/sub/Image.7z HTTP/1.1\r\nHost: x\r\n";
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
    sockets.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::atomic<bool> trickling{true};
  // Three rounds of forty 100 ms sleeps, about 12 s in all. done is checked every 100 ms, so the
  // join waits at most one sleep once the main request is answered.
  std::thread trickle([&] {
    for (int round = 0; round < 3 && !done; ++round) {
      for (int i = 0; i < 40 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // One header line per socket every 4 s keeps every slow client active. MSG_NOSIGNAL keeps a
      // closed peer from raising SIGPIPE.
      for (int fd : sockets) ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
    }
    // Cleared only after the last round. If the answer came later than that, answered_meanwhile is
    // false.
    trickling = false;
  });
  Request r;
  r.url = backend_->http_file_url("sub/Image.7z");
  const Reply reply = Perform(r);
  // Answered while the slow clients were still at it, not after they gave up.
  const bool answered_meanwhile = trickling;
  done = true;
  trickle.join();
  for (int fd : sockets) ::close(fd);
  EXPECT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "image archive");
  EXPECT_TRUE(answered_meanwhile);
}

// Runs pelorin-backend with `args` (its stderr joined to stdout) until it exits; the output and
// the exit code.
std::pair<std::string, int> RunBackend(const std::string& args) {
  // stderr is joined to stdout, so option errors and --help text are both captured.
  std::string command = std::string(PELORIN_BIN_DIR) + "/pelorin-backend " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {"popen failed", -1};
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  // The exit code is decoded from pclose's wait status. -1 is returned only when popen itself
  // failed.
  return {text, WEXITSTATUS(pclose(pipe))};
}

TEST(BackendOptionsTest, UnknownOptionsAreReportedAsUnknown) {
  // The option is reported as unknown wherever it stands and whether or not a value follows, with
  // exit code 2.
  for (const char* args : {"--bogus", "--port 0 --bogus", "--bogus 1"}) {
    SCOPED_TRACE(args);
    auto [text, code] = RunBackend(args);
    EXPECT_EQ(code, 2);
    EXPECT_NE(text.find("unknown option --bogus"), std::string::npos) << text;
  }
}

TEST_F(BackendTest, ScenarioChangesWhileRunning) {
  // An override for the next request only: answer, fail once, answer again.
  backend_->PatchScenario(
      {{"responses", {{"catalog", {{"status", 500}, {"body", "broken"}, {"times", 1}}}}}});
  // "times" 1 applies the override to exactly one request. The next request gets the scenario's
  // normal answer.
  EXPECT_EQ(Post("/v3/pcqrv_client_update", CatalogRequest()).status, 500);
  EXPECT_EQ(Post("/v3/pcqrv_client_update", CatalogRequest()).status, 200);

  // An override without "times" holds until the scenario changes; its body may be any JSON.
  backend_->PatchScenario(
      {{"responses",
        {{"catalog",
          {{"status", 200}, {"body", {{"code", 1}, {"data", {}}}}, {"times", nullptr}}}}}});
  // With times null the override stays, and its body is sent as given, here a JSON object with
  // code 1.
  Reply overridden = Post("/v3/pcqrv_client_update", CatalogRequest());
  EXPECT_EQ(overridden.status, 200);
  EXPECT_EQ(overridden.Json()["code"], 1);
  EXPECT_EQ(Post("/v3/pcqrv_client_update", CatalogRequest()).Json()["code"], 1);

  // SIGHUP rereads the scenario file: its answer replaces the admin's changes.
  std::ofstream(backend_->state_dir() + "/scenario.json")
      << json{{"catalog", {{"version", "9.9.9.9"}}}}.dump();
  // The rewritten file takes effect asynchronously. The loop below polls up to 200 times at 10 ms,
  // about 2 s, until the new version shows.
  ASSERT_EQ(kill(backend_->pid(), SIGHUP), 0);
  std::string version;
  for (int i = 0; i < 200 && version != "9.9.9.9"; ++i) {
    json answer = Post("/v3/pcqrv_client_update", CatalogRequest()).Json();
    if (answer.contains("data")) version = answer["data"].value("version", "");
    if (version != "9.9.9.9") usleep(10000);
  }
  EXPECT_EQ(version, "9.9.9.9");

  // A malformed scenario is refused and changes nothing.
  EXPECT_THROW(backend_->SetScenario({{"catalog", {{"components", "x"}}}}), std::runtime_error);
  // The rejected scenario left the reloaded one in force.
  EXPECT_EQ(Post("/v3/pcqrv_client_update", CatalogRequest()).Json()["data"]["version"], "9.9.9.9");
}

// --- file server ------------------------------------------------------------------------------

TEST_F(BackendTest, ServesFilesWithLengthRangesAndMd5) {
  Reply full = Get("Pelorin.7z");
  ASSERT_EQ(full.code, CURLE_OK);
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body, *data_);
  // The full answer carries length, byte ranges and the md5 of the file as headers.
  EXPECT_EQ(full.headers["content-length"], std::to_string(data_->size()));
  EXPECT_EQ(full.headers["accept-ranges"], "bytes");
  EXPECT_EQ(full.headers["content-md5"], Md5Hex(*data_));

  Reply head = Get("Pelorin.7z", "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], std::to_string(data_->size()));
  EXPECT_EQ(head.headers["content-md5"], Md5Hex(*data_));
  // HEAD answers with the GET headers and no body.
  EXPECT_TRUE(head.body.empty());

  // For "-5", the last five bytes are 299995 to 299999. For "299990-", the bytes run from 299990
  // to the end of the 300,000-byte file, which is ten bytes. Content-Range is then "bytes
  // 299990-299999/300000".
  struct RangeCase {
    std::string range;
    size_t first;
    size_t length;
  } ranges[] = {{"100-199", 100, 100},
                {"299990-", 299990, 10},
                {"299990-400000", 299990, 10},  // an end past the file is cut to it
                {"-5", 299995, 5}};
  for (const auto& c : ranges) {
    SCOPED_TRACE(c.range);
    Reply part = Get("Pelorin.7z", c.range);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, data_->substr(c.first, c.length));
    EXPECT_EQ(part.headers["content-length"], std::to_string(c.length));
    EXPECT_EQ(part.headers["content-range"], "bytes " + std::to_string(c.first) + "-" +
                                                 std::to_string(c.first + c.length - 1) + "/" +
                                                 std::to_string(data_->size()));
  }
  // Multiple ranges are answered with the whole file and 200.
  Reply several = Get("Pelorin.7z", "0-1,5-6");  // ignored, as a server may
  EXPECT_EQ(several.status, 200);
  EXPECT_EQ(several.body, *data_);
  // A range starting at the file size is unsatisfiable. The answer is 416 with the total size in
  // Content-Range.
  Reply past = Get("Pelorin.7z", "300000-");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.headers["content-range"], "bytes */300000");

  Reply empty = Get("empty.bin");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers["content-length"], "0");
  EXPECT_EQ(Get("sub/Image.7z").body, "image archive");
  EXPECT_EQ(Get("missing.7z").status, 404);
  // A directory is not served and gives 404, like a missing file.
  EXPECT_EQ(Get("sub").status, 404);
}

TEST_F(BackendTest, PathsLeavingTheContentDirectoryAreRefused) {
  // Sent unnormalised because of CURLOPT_PATH_AS_IS. Each one, including the encoded dots and the
  // link to the outside file, must give 403.
  for (const char* path : {"../outside", "sub/../../x", "%2e%2e/x", "link"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Get(path).status, 403);
  }
}

TEST_F(BackendTest, DropAfterCutsTheConnection) {
  // drop_after 1000 closes the connection after 1000 body bytes. libcurl reports the short body as
  // CURLE_PARTIAL_FILE.
  backend_->SetFault("Pelorin.7z", {{"drop_after", 1000}});
  Reply reply = Get("Pelorin.7z");
  EXPECT_EQ(reply.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(reply.body, data_->substr(0, 1000));
  // Counted per response: a range past the cut point still gets its first 1000 bytes.
  Reply part = Get("Pelorin.7z", "5000-9999");
  EXPECT_EQ(part.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(part.body, data_->substr(5000, 1000));
}

TEST_F(BackendTest, RateLimitsEachConnection) {
  backend_->SetFault("*", {{"rate", 400000}});
  // 300,000 bytes at 400,000 bytes/s take 0.75 s. The test accepts anything from 0.6 s up, to
  // allow for timing slack.
  Reply reply = Get("Pelorin.7z");  // 300,000 bytes at 400,000 bytes/s
  EXPECT_EQ(reply.body, *data_);
  EXPECT_GE(reply.seconds, 0.6);
}

TEST_F(BackendTest, NoRangesAnswersWholeFile) {
  // With no_ranges set, the Range header is ignored: 200 with the whole body, and "none"
  // advertised for both GET and HEAD.
  backend_->SetFault("Pelorin.7z", {{"no_ranges", true}});
  Reply reply = Get("Pelorin.7z", "100-199");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers["accept-ranges"], "none");
  EXPECT_EQ(reply.body, *data_);
  EXPECT_EQ(Get("Pelorin.7z", "", "HEAD").headers["accept-ranges"], "none");
}

TEST_F(BackendTest, NoContentLengthEndsTheBodyByClosing) {
  // Without Content-Length, the body ends when the server closes. libcurl still reports success
  // with every byte.
  backend_->SetFault("Pelorin.7z", {{"no_content_length", true}});
  Reply reply = Get("Pelorin.7z");
  EXPECT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.headers.count("content-length"), 0u);
  EXPECT_EQ(reply.body, *data_);
  EXPECT_EQ(Get("Pelorin.7z", "", "HEAD").headers.count("content-length"), 0u);
}

TEST_F(BackendTest, HeadStatusOnlyTouchesHead) {
  // head_status changes the status of HEAD only. GET on the same file is served normally.
  backend_->SetFault("Pelorin.7z", {{"head_status", 403}});
  EXPECT_EQ(Get("Pelorin.7z", "", "HEAD").status, 403);
  EXPECT_EQ(Get("Pelorin.7z").status, 200);
}

TEST_F(BackendTest, FailFirstThenServe) {
  // fail_first 2 counts every request to the file, HEAD included, so the GET and the HEAD fail and
  // the third request is served.
  backend_->SetFault("Pelorin.7z", {{"fail_first", 2}, {"fail_status", 500}});
  EXPECT_EQ(Get("Pelorin.7z").status, 500);
  EXPECT_EQ(Get("Pelorin.7z", "", "HEAD").status, 500);
  EXPECT_EQ(Get("Pelorin.7z").status, 200);
  EXPECT_EQ(Get("sub/Image.7z").status, 200);  // other files are untouched
  // Setting the rules again restarts the count; the default status is 503.
  backend_->SetFaults({{"*", {{"fail_first", 1}}}});
  // "*" with fail_first 1 fails only the first request to any file. The next request, Pelorin.7z
  // here, is served.
  EXPECT_EQ(Get("sub/Image.7z").status, 503);
  EXPECT_EQ(Get("Pelorin.7z").status, 200);  // "*" counts all files together
}

TEST_F(BackendTest, CorruptAtFlipsOneByteAtItsFileOffset) {
  // Byte 150 is inverted. The range 100-199 contains it at offset 50, while 200-299 comes back
  // clean.
  backend_->SetFault("Pelorin.7z", {{"corrupt_at", 150}});
  std::string expected = *data_;
  expected[150] = static_cast<char>(~expected[150]);
  EXPECT_EQ(Get("Pelorin.7z").body, expected);
  EXPECT_EQ(Get("Pelorin.7z", "100-199").body, expected.substr(100, 100));
  EXPECT_EQ(Get("Pelorin.7z", "200-299").body, data_->substr(200, 100));
  // The Content-MD5 still names the good file, as a server with a bad disk would.
  EXPECT_EQ(Get("Pelorin.7z", "", "HEAD").headers["content-md5"], Md5Hex(*data_));
}

TEST_F(BackendTest, DelayHoldsTheAnswer) {
  backend_->SetFault("sub/Image.7z", {{"delay_ms", 400}});
  Reply reply = Get("sub/Image.7z");
  EXPECT_EQ(reply.status, 200);
  EXPECT_GE(reply.seconds, 0.4);
}

TEST_F(BackendTest, ContentMd5AndRedirectRules) {
  // content_md5 "ABCDEF" replaces the header's value, an empty value removes it, and redirect
  // answers for a path with no file behind it.
  backend_->SetFaults({{"Pelorin.7z", {{"content_md5", "ABCDEF"}}},
                       {"sub/Image.7z", {{"content_md5", ""}}},
                       {"old.7z", {{"redirect", "/files/Pelorin.7z"}}}});
  EXPECT_EQ(Get("Pelorin.7z").headers["content-md5"], "ABCDEF");
  EXPECT_EQ(Get("sub/Image.7z").headers.count("content-md5"), 0u);

  Reply moved = Get("old.7z");
  EXPECT_EQ(moved.status, 302);
  // The Location header is the http file URL, because the request came in on the http port.
  EXPECT_EQ(moved.headers["location"], backend_->http_file_url("Pelorin.7z"));
  Request follow;
  follow.url = backend_->file_url("old.7z");
  follow.ca = backend_->ca_file();
  follow.follow = true;
  Reply followed = Perform(follow);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.effective_url, backend_->file_url("Pelorin.7z"));  // same scheme and port
  EXPECT_EQ(followed.body, *data_);
}

TEST_F(BackendTest, FileRuleOverridesStarSwitchBySwitch) {
  // The file's own rule overrides "*" one switch at a time. Pelorin.7z gets ranges back but keeps
  // the inherited head_status 404.
  backend_->SetFaults(
      {{"*", {{"no_ranges", true}, {"head_status", 404}}}, {"Pelorin.7z", {{"no_ranges", false}}}});
  EXPECT_EQ(Get("Pelorin.7z", "0-9").status, 206);
  EXPECT_EQ(Get("Pelorin.7z", "", "HEAD").status, 404);  // inherited from "*"
  EXPECT_EQ(Get("sub/Image.7z", "0-1").status, 200);
  // A null rule removes "*", so Image.7z serves ranges again. ClearFaults then drops the remaining
  // rules.
  backend_->SetFault("*", nullptr);
  EXPECT_EQ(Get("sub/Image.7z", "0-1").status, 206);
  backend_->ClearFaults();
  EXPECT_EQ(Get("Pelorin.7z", "", "HEAD").status, 200);
  // A misspelled switch and a negative rate are refused by the backend, which the helper turns
  // into std::runtime_error.
  EXPECT_THROW(backend_->SetFault("*", {{"drop_afer", 1}}), std::runtime_error);
  EXPECT_THROW(backend_->SetFault("*", {{"rate", -1}}), std::runtime_error);
}

// --- analytics port ---------------------------------------------------------------------------

// Sends `bytes`, shuts down the sending side and returns everything received until close.
std::string Exchange(int port, const std::string& bytes) {
  // EXPECT rather than ASSERT, so a failed connect or send still returns and the caller's check
  // reports the empty reply.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  // Shutting down the write side gives the server end of input. The loop then reads until the
  // server closes.
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[512];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, n);
  close(fd);
  return reply;
}

std::string Frame(const std::string& payload) {
  // The two-byte big-endian length counts itself and the trailing CRLF. "abc" gives 7, so the
  // frame is 00 07 61 62 63 0d 0a, and 300 bytes give 304.
  const size_t length = payload.size() + 4;
  return std::string{static_cast<char>(length >> 8), static_cast<char>(length & 0xff)} + payload +
         "\r\n";
}

TEST_F(BackendTest, AnalyticsPortJournalsFramesAndRepliesEmpty) {
  // With no reply configured, the port closes without sending anything. Two frames sent on one
  // connection are journaled separately.
  EXPECT_EQ(Exchange(backend_->analytics_port(), Frame("abc") + Frame(std::string(300, 'z'))), "");
  // Analytics frames are journaled under the empty path.
  auto frames = backend_->Requests("");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["frame_hex"],
            "0007616263"
            "0d0a");
  EXPECT_EQ(frames[0]["payload_size"], 3);
  EXPECT_EQ(frames[1]["frame_size"], 304);

  // Bytes that are no frame are journaled with the reason.
  Exchange(backend_->analytics_port(), std::string("\x00\x06xyzw", 6));
  frames = backend_->Requests("");
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2]["error"], "not a frame");
  EXPECT_EQ(frames[2]["bytes_hex"], "000678797a77");

  // reply_hex makes the port answer each frame with those bytes, decoded from hex.
  backend_->PatchScenario({{"analytics", {{"reply_hex", "00060a0b0d0a"}}}});
  EXPECT_EQ(Exchange(backend_->analytics_port(), Frame("q")),
            std::string("\x00\x06\x0a\x0b\x0d\x0a", 6));
}

// Each client process wraps a session key of its own. The port keeps the keys it has opened and
// must answer every frame under that frame's own key, also with many connections at once.
TEST_F(BackendTest, AnalyticsPortAnswersEachClientUnderItsOwnKey) {
  // The fill function writes seed, seed+1, ..., so each seed gives its own fixed session key and
  // the two clients' keys differ.
  auto key_of = [](uint8_t seed) {
    return lumora::MakeSessionKey(lumora::DefaultAnalyticsPublicKeyPem(),
                                  [seed](uint8_t* out, size_t n) {
                                    for (size_t i = 0; i < n; ++i) out[i] = seed + i;
                                    return true;
                                  });
  };
  const lumora::SessionKey keys[] = {key_of(1), key_of(2)};
  ASSERT_NE(keys[0].key, keys[1].key);
  // Each frame carries an event code naming its client and a distinct "n", encoded under that
  // client's key.
  auto frame_for = [&](int client, int n) {
    std::string frame;
    EXPECT_TRUE(lumora::EncodeRequestFrame("client" + std::to_string(client),
                                           {{"n", std::to_string(n)}}, "APPKEY", keys[client], 0,
                                           &frame));
    return frame;
  };
  // Three rounds that alternate the clients, one connection per frame. A reply must be accepted
  // under the sender's key.
  for (int n = 0; n < 3; ++n) {
    for (int client : {0, 1}) {
      EXPECT_EQ(lumora::DecideReply(Exchange(backend_->analytics_port(), frame_for(client, n)),
                                    keys[client]),
                lumora::ReplyVerdict::kAccepted)
          << "client " << client << ", frame " << n;
    }
  }
  // 24 connections at once, alternating clients by i % 2. The port must never answer one client's
  // frame under the other's key.
  constexpr int kAtOnce = 24;
  std::atomic<int> accepted{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kAtOnce; ++i) {
    // i is copied into each thread, and accepted is atomic because all threads increment it.
    senders.emplace_back([&, i] {
      const std::string reply = Exchange(backend_->analytics_port(), frame_for(i % 2, 100 + i));
      if (lumora::DecideReply(reply, keys[i % 2]) == lumora::ReplyVerdict::kAccepted) ++accepted;
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(accepted.load(), kAtOnce);
  std::map<std::string, int> per_client;
  // Every journaled frame was decoded to its event code. Each client sent 3 + 12 = 15 frames, 30
  // in total.
  for (const auto& frame : backend_->Requests("")) {
    ASSERT_TRUE(frame.contains("event_code")) << frame.dump();
    ++per_client[frame["event_code"].get<std::string>()];
  }
  EXPECT_EQ(per_client, (std::map<std::string, int>{{"client0", 3 + kAtOnce / 2},
                                                    {"client1", 3 + kAtOnce / 2}}));
}

// --- TLS and instances --------------------------------------------------------------------------

TEST_F(BackendTest, HttpsVerifiesAgainstTheGeneratedCaOnly) {
  Request r;
  // Verified against the CA this instance generated.
  r.url = backend_->file_url("sub/Image.7z");
  r.ca = backend_->ca_file();
  EXPECT_EQ(Perform(r).code, CURLE_OK);
  // The same certificate is also valid for the name localhost.
  r.url = "https://localhost:" + std::to_string(backend_->https_port()) + "/files/sub/Image.7z";
  EXPECT_EQ(Perform(r).code, CURLE_OK);  // the certificate names localhost too

  // A CA from testdata that did not sign the backend's certificate, so verification fails.
  Request untrusted;
  untrusted.url = backend_->file_url("sub/Image.7z");
  untrusted.ca = fs::path(PELORIN_SOURCE_DIR) / "tests/backend/testdata/other_ca.pem";
  EXPECT_EQ(Perform(untrusted).code, CURLE_PEER_FAILED_VERIFICATION);
  // With no CA given, libcurl's default store does not know the generated CA either.
  untrusted.ca.clear();  // the system's CAs know nothing of it either
  EXPECT_EQ(Perform(untrusted).code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(BackendTest, TwoInstancesRunSideBySide) {
  // The second one listens on IPv6 loopback; its certificate names ::1 as well.
  Backend other({{"catalog", {{"version", "7.0.0.0"}}}}, "", {"--host", "::1"});
  EXPECT_NE(other.https_port(), backend_->https_port());
  EXPECT_NE(other.ca_file(), backend_->ca_file());
  Request r;
  r.url = "https://[::1]:" + std::to_string(other.https_port()) + "/v3/pcqrv_client_update";
  r.method = "POST";
  r.body = CatalogRequest().dump();
  r.headers = kPcQrv;
  r.ca = other.ca_file();
  Reply reply = Perform(r);
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.Json()["data"]["version"], "7.0.0.0");
  EXPECT_EQ(Post("/v3/pcqrv_client_update", CatalogRequest()).Json()["data"]["version"], "2.1.0.5");
  // Each instance keeps its own journal, so each saw exactly one catalog request.
  EXPECT_EQ(other.Requests("/v3/pcqrv_client_update").size(), 1u);
  EXPECT_EQ(backend_->Requests("/v3/pcqrv_client_update").size(), 1u);
}

TEST(BackendStateTest, RestartKeepsTheCa) {
  // A state directory named by process id, cleared before and after, so the comparison starts
  // without an old CA.
  const fs::path dir =
      fs::temp_directory_path() / ("pelorin-backend-ca-" + std::to_string(getpid()));
  fs::remove_all(dir);
  std::string first;
  {
    // The first instance is stopped at the end of this block, before the second starts on the same
    // state directory.
    Backend one({}, "", {"--state-dir", dir.string()});
    std::ifstream in(one.ca_file());
    first.assign(std::istreambuf_iterator<char>(in), {});
  }
  Backend two({}, "", {"--state-dir", dir.string()});
  std::ifstream in(two.ca_file());
  std::string second(std::istreambuf_iterator<char>(in), {});
  EXPECT_FALSE(first.empty());
  // The restarted instance reuses the CA file byte for byte, so the CA is not regenerated on
  // restart.
  EXPECT_EQ(first, second);
  fs::remove_all(dir);
}

TEST(BackendHelpTest, HelpNamesEveryFaultSwitchAndEndpoint) {
  // --help exits 0, and its text must mention every fault switch, admin and service endpoint, the
  // size and connection options, and SIGHUP.
  auto [text, code] = RunBackend("--help");
  EXPECT_EQ(code, 0);
  for (const char* word : {"drop_after",
                           "rate",
                           "no_ranges",
                           "no_content_length",
                           "head_status",
                           "fail_first",
                           "fail_status",
                           "corrupt_at",
                           "delay_ms",
                           "content_md5",
                           "redirect",
                           "/admin/faults",
                           "/admin/scenario",
                           "/v3/pcqrv_client_update",
                           "/pc_qrv/pcqrv_get_downloader_policy",
                           "/pc_qrv_client/pcqrv_get_app_detail",
                           "/upload/callback_log",
                           "/pcqrvopen/pcqrv_recall",
                           "--max-upload",
                           "--max-connections",
                           "--cert-fault",
                           "SIGHUP"}) {
    EXPECT_NE(text.find(word), std::string::npos) << word;
  }
}

}  // namespace
