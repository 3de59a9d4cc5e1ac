// Both transports against pelorin-backend on loopback.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "net/file_fetch.h"
#include "net/http_request.h"
#include "net/request_limits.h"
#include "net/win_http_client.h"
#include "platform/text.h"
#include "support/backend.h"
#include "support/test_machine.h"
#include "support/test_util.h"

namespace net {
namespace {

using pelorin_test::ClosedPort;
using ::testing::SizeIs;

// Reads the whole host file as bytes. A file that was never created gives an empty string, which
// the checks that nothing was written rely on.
std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One back-end and one content directory serve the whole suite. Each test gets a fresh TestMachine
// and starts with the back-end's faults and scenario reset.
class HttpTransportTest : public ::testing::Test {
 protected:
  // The directory name carries the process id, so two runs of the test program at once do not
  // share files. exact.bin is 10240 bytes of 'x'. big.bin holds i*7, truncated to a char, at
  // position i: position 37 holds 259, that is 3. So a block written at the wrong offset shows up
  // in a byte-for-byte comparison.
  static void SetUpTestSuite() {
    content_ = std::filesystem::temp_directory_path() / ("pelorin-net-" + std::to_string(getpid()));
    std::filesystem::create_directories(content_);
    std::ofstream(content_ / "exact.bin", std::ios::binary) << std::string(10240, 'x');
    std::string big(100000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    std::ofstream(content_ / "big.bin", std::ios::binary) << big;
    backend_ = new pelorin_test::Backend(nlohmann::json::object(), content_.string());
  }
  // The back-end is deleted before the directory it serves is removed.
  static void TearDownTestSuite() {
    delete backend_;
    std::filesystem::remove_all(content_);
  }

  // PELORIN_CA_FILE makes the transports trust the back-end's certificate, and tests that unset or
  // replace it rely on SetUp and TearDown to put it back. Clearing faults and the scenario keeps
  // one test's settings out of the next.
  void SetUp() override {
    machine_ = std::make_unique<pelorin_test::TestMachine>();
    setenv("PELORIN_CA_FILE", backend_->ca_file().c_str(), 1);
    backend_->ClearFaults();
    backend_->SetScenario(nlohmann::json::object());
  }
  // SetRequestLimits keeps its value after the call returns, so one test's limits would otherwise
  // reach later tests. A default RequestLimits puts them back.
  void TearDown() override {
    unsetenv("PELORIN_CA_FILE");
    SetRequestLimits(RequestLimits());
  }

  // Temp gives a path on the test machine's C: drive, so Temp("a.bin") is C:\a.bin. HostOf maps
  // that path to the file on this host, so the tests can read what the transports wrote.
  std::string Temp(const std::string& name) { return "C:\\" + name; }
  std::string HostOf(const std::string& windows_path) { return machine_->HostPath(windows_path); }

  // Static inline, so SetUpTestSuite can fill them before any instance exists and every test sees
  // the same back-end.
  static inline std::filesystem::path content_;
  static inline pelorin_test::Backend* backend_ = nullptr;
  std::unique_ptr<pelorin_test::TestMachine> machine_;
};

// The request body of the app-detail service; the back-end checks every member's type.
std::string AppDetailBody(const std::string& package) {
  // Each value keeps the JSON type the back-end checks: numbers stay numbers and strings stay
  // strings, even empty ones such as graphics_model. guid is 32 characters long.
  nlohmann::json env_info = {{"client_type", -1},
                             {"oem_type", 0},
                             {"cpu_core_number", 2},
                             {"physical_memory", 4},
                             {"is_auto_pre_download", 1},
                             {"is_open_market", 0},
                             {"vt_state", -1},
                             {"hyperv_state", -1},
                             {"pbox_version", "1.0.0.0"},
                             {"pelorin_version", "1.0.0.0"},
                             {"architecture", "x64"},
                             {"cpu_vendor", "Intel"},
                             {"cpu_model", "cpu"},
                             {"graphics_model", ""},
                             {"graphics_vendor", ""},
                             {"guid", std::string(32, 'a')},
                             {"image_version", "1.0.0.0"},
                             {"locale", "zh-CN"},
                             {"login_openid", ""},
                             {"login_type", ""},
                             {"main_version", "1.0.0.0"},
                             {"media_channel", "2000"},
                             {"tovik", ""},
                             {"region", ""},
                             {"system_version", "10.0.19045"},
                             {"max_disk_size", 0}};
  // dump() with no indent gives compact text, and its size is the content-length the tests expect
  // the transports to send.
  return nlohmann::json{{"pkg_name", package}, {"env_info", env_info}}.dump();
}

// The scenario makes the service know com.a, so the answer carries its app_name. The journalled
// headers use lower-case names. body_size equal to the body's size shows that the declared length
// and the bytes sent agree.
TEST_F(HttpTransportTest, JsonPostCarriesNoContentTypeTheExactLengthAndTheBusinessHeader) {
  backend_->SetScenario(
      {{"apps",
        {{"com.a",
          {{"pkg_name", "com.a"}, {"app_name", "A"}, {"icon", "i"}, {"downloader_icon", "d"}}}}}});
  std::string body = AppDetailBody("com.a");
  HttpResult result = HttpPostJson(backend_->url("/pc_qrv_client/pcqrv_get_app_detail"), body);
  EXPECT_EQ(result.error_code, 0);
  EXPECT_EQ(result.http_code, 200);
  EXPECT_EQ(nlohmann::json::parse(result.body)["data"]["apps"]["com.a"]["app_name"], "A");

  auto requests = backend_->Requests("/pc_qrv_client/pcqrv_get_app_detail");
  // SizeIs(1) also shows the post went out once, with no retry.
  ASSERT_THAT(requests, SizeIs(1));
  const nlohmann::json& headers = requests[0]["headers"];
  EXPECT_FALSE(headers.contains("content-type")) << headers.dump();
  EXPECT_EQ(headers["content-length"], std::to_string(body.size()));
  EXPECT_EQ(headers["ruz-access-businessid"], "pc_qrv");
  EXPECT_EQ(requests[0]["body_size"], body.size());
}

// An HTTP error status is not a transport error: the 404 page is written to the file and
// error_code stays 0.
TEST_F(HttpTransportTest, GetIntoFileKeepsAnErrorPageAndReportsItsStatus) {
  HttpResult result = HttpGetFile(backend_->file_url("missing.bin"), Temp("page.html"));
  EXPECT_EQ(result.http_code, 404);
  EXPECT_EQ(result.error_code, 0);
  std::string page = ReadHost(HostOf(Temp("page.html")));
  EXPECT_FALSE(page.empty());

  result = HttpGetFile(backend_->file_url("big.bin"), Temp("big.bin"));
  EXPECT_EQ(result.http_code, 200);
  EXPECT_EQ(result.error_code, 0);
  // big.bin must arrive byte for byte, so any lost, repeated or reordered block fails here.
  EXPECT_EQ(ReadHost(HostOf(Temp("big.bin"))), ReadHost((content_ / "big.bin").string()));

  // An output file that cannot be created: errno, and no request at all.
  size_t before = backend_->Journal().size();
  // The backslash path names directories that do not exist. The file is opened before the request,
  // so the failure is errno ENOENT and the back-end journal does not grow.
  result = HttpGetFile(backend_->file_url("big.bin"), Temp("no\\such\\dir\\x.bin"));
  EXPECT_EQ(result.error_code, ENOENT);
  EXPECT_EQ(result.http_code, 0);
  EXPECT_EQ(backend_->Journal().size(), before);
}

TEST_F(HttpTransportTest, BrokenTransferReportsTheLibcurlCodeAndKeepsWhatArrived) {
  // drop_after closes the connection after 5000 of the 100000 bytes, once the 200 status has gone
  // out. So the status and a transport error come back together, and the partial file stays on
  // disk.
  backend_->SetFault("big.bin", {{"drop_after", 5000}});
  HttpResult result = HttpGetFile(backend_->file_url("big.bin"), Temp("cut.bin"));
  EXPECT_EQ(result.http_code, 200);
  EXPECT_NE(result.error_code, 0);  // CURLE_PARTIAL_FILE or a receive error
  EXPECT_FALSE(result.Ok());
  std::string kept = ReadHost(HostOf(Temp("cut.bin")));
  EXPECT_GE(kept.size(), 1u);
  EXPECT_LT(kept.size(), 100000u);
}

TEST_F(HttpTransportTest, UploadSendsTheFormFieldsAndTheFile) {
  // WriteFile returns 0 on success. The upload sends the file under the form field "file" with the
  // filename "data", not the local name diag.7z, and the 200 answer has an empty body.
  ASSERT_EQ(machine_->machine().WriteFile(Temp("diag.7z"), std::string(3000, 'z')), 0u);
  HttpResult result =
      HttpUploadFile(backend_->url("/upload/callback_log?remote_path=a/b.7z"), Temp("diag.7z"));
  EXPECT_EQ(result.error_code, 0);
  EXPECT_EQ(result.http_code, 200);
  EXPECT_TRUE(result.body.empty());
  auto requests = backend_->Requests("/upload/callback_log");
  ASSERT_THAT(requests, SizeIs(1));
  const nlohmann::json& upload = requests[0]["upload"];
  EXPECT_EQ(upload["name"], "file");
  EXPECT_EQ(upload["filename"], "data");
  EXPECT_EQ(upload["size"], 3000);

  // A source file that does not exist is reported as ENOENT.
  result = HttpUploadFile(backend_->url("/upload/callback_log?remote_path=x"), Temp("none.7z"));
  EXPECT_EQ(result.error_code, ENOENT);
}

TEST_F(HttpTransportTest, HttpsWithoutTheCaFailsAndWithItSucceeds) {
  // With the variable unset, the back-end's certificate is not trusted. libcurl fails verification
  // with no status. The second transport reports its secure failure with http_code 404, the status
  // its helpers give in every test here where no answer arrived.
  unsetenv("PELORIN_CA_FILE");
  HttpResult result = HttpPostJson(backend_->url("/pc_qrv_client/pcqrv_get_app_detail"), "{}");
  EXPECT_EQ(result.error_code, 60);  // CURLE_PEER_FAILED_VERIFICATION
  EXPECT_EQ(result.http_code, 0);
  result = WinHttpPost(backend_->url("/pc_qrv_client/pcqrv_get_app_detail"), "{}", "");
  EXPECT_EQ(result.error_code, static_cast<int32_t>(kErrorWinHttpSecureFailure));
  EXPECT_EQ(result.http_code, 404);

  // Putting the CA back lets both transports fetch the same file over HTTPS.
  setenv("PELORIN_CA_FILE", backend_->ca_file().c_str(), 1);
  result = HttpGetFile(backend_->file_url("exact.bin"), Temp("a.bin"));
  EXPECT_TRUE(result.Ok()) << result.error_code;
  result = WinHttpGetFile(backend_->file_url("exact.bin"), Temp("b.bin"), nullptr);
  EXPECT_TRUE(result.Ok()) << result.error_code;
}

TEST_F(HttpTransportTest, ServerThatAcceptsAndNeverAnswersIsAnOrdinaryFailure) {
  // The back-end holds both answers for 8000 ms, longer than the 1000 ms stall limit. So the stall
  // limit, not the answer, ends each libcurl request, with 28.
  RequestLimits limits;
  limits.connect_ms = 5000;
  limits.stall_ms = 1000;
  SetRequestLimits(limits);
  const std::string path = "/pc_qrv_client/pcqrv_get_app_detail";
  backend_->SetScenario({{"responses", {{"app_detail", {{"delay_ms", 8000}}}}}});
  backend_->SetFault("big.bin", {{"delay_ms", 8000}});

  HttpResult result = HttpPostJson(backend_->url(path), AppDetailBody("com.a"));
  EXPECT_EQ(result.error_code, 28);  // CURLE_OPERATION_TIMEDOUT
  EXPECT_EQ(result.http_code, 0);
  result = HttpGetFile(backend_->file_url("big.bin"), Temp("stalled.bin"));
  EXPECT_EQ(result.error_code, 28);

  // The client is given a 1000 ms receive time-out directly. It makes three attempts and ends with
  // no status text and a non-zero error.
  WinHttpClient client(backend_->url(path), "POST");
  WinHttpClient::Timeouts timeouts;
  timeouts.receive = 1000;
  client.set_timeouts(timeouts);
  client.Request(WinHttpClient::Mode::kText);
  EXPECT_EQ(client.attempts(), 3);
  EXPECT_TRUE(client.status_text().empty());
  EXPECT_NE(client.error_code(), 0u);
  // The helpers take their time-outs from the limits.
  result = WinHttpPost(backend_->url(path), AppDetailBody("com.a"), "");
  EXPECT_EQ(result.http_code, 404);
  EXPECT_NE(result.error_code, 0);
  result = WinHttpGetFile(backend_->file_url("big.bin"), Temp("stalled2.bin"), nullptr);
  EXPECT_EQ(result.http_code, 404);
  EXPECT_NE(result.error_code, 0);
}

TEST_F(HttpTransportTest, AnswersBeyondTheCapFailCleanlyAndKeepNothing) {
  // max_body is 65536 bytes, below the 100000-byte answer. So the libcurl post stops with 23 and
  // keeps no body, and the second transport refuses the answer after its 200 status. max_file_body
  // 50000 admits exact.bin (10240 bytes) and refuses big.bin (100000).
  RequestLimits limits;
  limits.max_body = 64 * 1024;
  limits.max_file_body = 50000;
  SetRequestLimits(limits);
  const std::string path = "/pc_qrv_client/pcqrv_get_app_detail";
  backend_->SetScenario(
      {{"responses", {{"app_detail", {{"status", 200}, {"body", std::string(100000, 'j')}}}}}});

  const size_t before = backend_->Requests(path).size();
  HttpResult result = HttpPostJson(backend_->url(path), AppDetailBody("com.a"));
  EXPECT_EQ(result.error_code, 23);  // CURLE_WRITE_ERROR
  EXPECT_TRUE(result.body.empty());
  result = WinHttpPost(backend_->url(path), AppDetailBody("com.a"), "");
  EXPECT_EQ(result.error_code, static_cast<int32_t>(kErrorWinHttpInvalidServerResponse));
  EXPECT_EQ(result.http_code, 200);
  EXPECT_TRUE(result.body.empty());
  // Two more journal entries for two calls show that neither transport retried a refused answer.
  EXPECT_EQ(backend_->Requests(path).size(), before + 2);  // one attempt each, no retry

  // Within the cap nothing changes; beyond it no file is written.
  result = WinHttpGetFile(backend_->file_url("exact.bin"), Temp("small.bin"), nullptr);
  EXPECT_TRUE(result.Ok()) << result.error_code;
  result = WinHttpGetFile(backend_->file_url("big.bin"), Temp("big.bin"), nullptr);
  EXPECT_EQ(result.error_code, static_cast<int32_t>(kErrorWinHttpInvalidServerResponse));
  // A download the second transport refuses leaves no file at all.
  EXPECT_FALSE(std::filesystem::exists(HostOf(Temp("big.bin"))));

  // A caller's own smaller cap holds on both transports while the bytes arrive: with it the file
  // is refused although it is within the general cap.
  limits.max_file_body = 1u << 30;
  // The general cap is raised to 1 GiB, so only the 4096-byte cap passed to each call can refuse
  // big.bin. With a declared length, libcurl refuses with 63 before the body; without one, it
  // stops writing with 23. Either way at most 4096 bytes reach the file, while the second
  // transport writes none.
  SetRequestLimits(limits);
  for (bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "length declared" : "no length");
    backend_->SetFault("big.bin", {{"no_content_length", !declared}});
    result = HttpGetFile(backend_->file_url("big.bin"), Temp("capped.bin"), 4096);
    EXPECT_EQ(result.error_code, declared ? 63 : 23);
    EXPECT_LE(std::filesystem::file_size(HostOf(Temp("capped.bin"))), 4096u);
    result = WinHttpGetFile(backend_->file_url("big.bin"), Temp("capped2.bin"), nullptr, 4096);
    EXPECT_EQ(result.error_code, static_cast<int32_t>(kErrorWinHttpInvalidServerResponse));
    EXPECT_FALSE(std::filesystem::exists(HostOf(Temp("capped2.bin"))));
  }
  // Faults are cleared and the 50000-byte general cap is restored for the checks that follow,
  // which pass no cap of their own.
  backend_->ClearFaults();
  limits.max_file_body = 50000;
  SetRequestLimits(limits);

  // libcurl into a file: a declared length beyond the cap is refused before the body, an
  // undeclared one is cut off at the cap.
  result = HttpGetFile(backend_->file_url("exact.bin"), Temp("small.bin"));
  // exact.bin fits under 50000. big.bin's declared 100000 bytes are refused with 63. Once the
  // length is hidden, the transfer is cut at the cap with 23, leaving a file of at most 50000
  // bytes.
  EXPECT_TRUE(result.Ok()) << result.error_code;
  result = HttpGetFile(backend_->file_url("big.bin"), Temp("big.bin"));
  EXPECT_EQ(result.error_code, 63);  // CURLE_FILESIZE_EXCEEDED
  backend_->SetFault("big.bin", {{"no_content_length", true}});
  result = HttpGetFile(backend_->file_url("big.bin"), Temp("big.bin"));
  EXPECT_EQ(result.error_code, 23);  // CURLE_WRITE_ERROR
  EXPECT_LE(std::filesystem::file_size(HostOf(Temp("big.bin"))), 50000u);
}

// The sequence every product download goes through: the second transport runs only after a first
// transfer that failed and was not cancelled, and a failed transfer's leftovers go when asked.
TEST_F(HttpTransportTest, FetchFileTriesTheSecondTransportOnlyAfterAFailedFirst) {
  // Each case sets the first-request fault, the answer of cancelled and discard_failed. It then
  // states whether the second transport runs, whether the fetch succeeds and whether a file
  // remains.
  struct Case {
    const char* name;
    const char* file;
    bool fail_first;  // the back-end answers the first request with 503
    bool cancelled;
    bool discard_failed;
    bool second_runs;
    bool ok;
    bool file_left;
  };
  // In "first cancelled", the first request gets 503 and cancelled returns true. No second
  // transfer runs, the fetch fails, and the file stays although discard_failed is set. missing.bin
  // fails on both transports, and only discard_failed decides whether the error page stays.
  const Case cases[] = {
      {"first succeeds", "exact.bin", false, false, true, false, true, true},
      {"first fails, second succeeds", "exact.bin", true, false, true, true, true, true},
      {"first cancelled", "exact.bin", true, true, true, false, false, true},
      {"both fail, leftovers removed", "missing.bin", false, false, true, true, false, false},
      {"both fail, leftovers kept", "missing.bin", false, false, false, true, false, true},
  };
  const std::string exact = ReadHost((content_ / "exact.bin").string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->ClearFaults();
    if (c.fail_first) backend_->SetFault(c.file, {{"fail_first", 1}, {"fail_status", 503}});
    const std::string path = Temp(std::string("fetched-") + c.file);
    // The target is removed first, so file_left reflects this case alone.
    machine_->machine().RemoveFile(path);
    int first_failures = 0;
    int progress_calls = 0;
    FileFetchSteps steps;
    // on_first_failed must run exactly once when the second transport runs. It must never run when
    // the first transfer succeeded or the fetch was cancelled.
    steps.cancelled = [&] { return c.cancelled; };
    steps.on_first_failed = [&](const HttpResult& first) {
      ++first_failures;
      EXPECT_FALSE(first.Ok());
    };
    steps.progress = [&](double) { ++progress_calls; };
    steps.discard_failed = c.discard_failed;
    FileFetchResult result = FetchFile(backend_->file_url(c.file), path, steps);
    EXPECT_EQ(result.second.has_value(), c.second_runs);
    EXPECT_EQ(first_failures, c.second_runs ? 1 : 0);
    EXPECT_EQ(result.Ok(), c.ok);
    EXPECT_EQ(std::filesystem::exists(HostOf(path)), c.file_left);
    // When the fault applied and the fetch was not cancelled, result.first keeps the first
    // transfer's 503 even when the second transfer succeeded.
    if (c.fail_first && !c.cancelled) {
      EXPECT_EQ(result.first.http_code, 503);
    }
    if (c.ok) {
      // A success must hold exactly the served exact.bin, whichever transport produced it.
      EXPECT_EQ(ReadHost(HostOf(path)), exact);
    }
    if (c.ok && c.second_runs) {
      // The progress callback is only required to fire when the second transport delivered the
      // file.
      EXPECT_GT(progress_calls, 0);
    }
  }

  // A first transfer of the caller's own stands in for libcurl's.
  FileFetchSteps own;
  // A caller's own first step replaces the libcurl transfer. It is called once, its result (no
  // status, error 28) is kept as result.first, and the second transport still fetches the file.
  int own_calls = 0;
  own.first = [&] {
    ++own_calls;
    return HttpResult{"", 0, 28};
  };
  FileFetchResult result = FetchFile(backend_->file_url("exact.bin"), Temp("own.bin"), own);
  EXPECT_EQ(own_calls, 1);
  EXPECT_EQ(result.first.error_code, 28);
  ASSERT_TRUE(result.second.has_value());
  EXPECT_TRUE(result.Ok());
  EXPECT_EQ(ReadHost(HostOf(Temp("own.bin"))), exact);
}

TEST_F(HttpTransportTest, OnlyWebUrlsAreFetched) {
  HttpResult result = HttpGetFile("file:///etc/hostname", Temp("local.txt"));
  EXPECT_EQ(result.error_code, 1);  // CURLE_UNSUPPORTED_PROTOCOL
  EXPECT_EQ(ReadHost(HostOf(Temp("local.txt"))), "");
}

TEST_F(HttpTransportTest, SecondTransportReportsATargetThatCannotBeWritten) {
  // Here the 200 status arrives, but the target's directory is missing, so the error is the
  // path-not-found code. A target that is an existing directory also fails.
  HttpResult result =
      WinHttpGetFile(backend_->file_url("exact.bin"), Temp("no\\such\\dir\\x.bin"), nullptr);
  EXPECT_EQ(result.http_code, 200);
  EXPECT_EQ(result.error_code, static_cast<int32_t>(platform::kErrorPathNotFound));
  EXPECT_FALSE(result.Ok());
  ASSERT_EQ(machine_->machine().CreateDirectories(Temp("taken")), 0u);
  result = WinHttpGetFile(backend_->file_url("exact.bin"), Temp("taken"), nullptr);
  EXPECT_NE(result.error_code, 0);
}

TEST_F(HttpTransportTest, WrongHostAndExpiredCertificatesAreRefusedByBothTransports) {
  // Each kind starts its own back-end, with a certificate signed by a CA the client trusts, and
  // destroys it at the end of the pass. An empty journal shows that no transport sent a request
  // after refusing the certificate.
  for (const char* kind : {"wrong-host", "expired"}) {
    SCOPED_TRACE(kind);
    // Signed by a CA the client trusts: only the name or the date is wrong.
    pelorin_test::Backend faulty(nlohmann::json::object(), content_.string(),
                                 {"--cert-fault", kind});
    setenv("PELORIN_CA_FILE", faulty.ca_file().c_str(), 1);
    const std::string post_url = faulty.url("/pc_qrv_client/pcqrv_get_app_detail");
    HttpResult result = HttpPostJson(post_url, AppDetailBody("com.a"));
    EXPECT_EQ(result.error_code, 60);  // CURLE_PEER_FAILED_VERIFICATION
    EXPECT_EQ(result.http_code, 0);
    result = HttpGetFile(faulty.file_url("exact.bin"), Temp("tls.bin"));
    EXPECT_EQ(result.error_code, 60);
    EXPECT_EQ(ReadHost(HostOf(Temp("tls.bin"))), "");
    result = WinHttpPost(post_url, AppDetailBody("com.a"), "");
    EXPECT_EQ(result.error_code, static_cast<int32_t>(kErrorWinHttpSecureFailure));
    EXPECT_EQ(result.http_code, 404);
    result = WinHttpGetFile(faulty.file_url("exact.bin"), Temp("tls2.bin"), nullptr);
    EXPECT_EQ(result.error_code, static_cast<int32_t>(kErrorWinHttpSecureFailure));
    EXPECT_FALSE(std::filesystem::exists(HostOf(Temp("tls2.bin"))));
    EXPECT_TRUE(faulty.Journal().empty()) << "a request got past the handshake";
  }
}

TEST_F(HttpTransportTest, SecondTransportUnreachableHostGives404AndTheSystemError) {
  // Nothing listens on ClosedPort, so every connection is refused. The result is three attempts,
  // the cannot-connect error, status 404 from the helper and no file. An empty URL is reported
  // with error code 3.
  std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/files/x";
  WinHttpClient client(url, "GET");
  client.Request(WinHttpClient::Mode::kBinary);
  EXPECT_EQ(client.attempts(), 3);
  EXPECT_EQ(client.error_code(), kErrorWinHttpCannotConnect);
  HttpResult result = WinHttpGetFile(url, Temp("never.bin"), nullptr);
  EXPECT_EQ(result.http_code, 404);
  EXPECT_EQ(result.error_code, static_cast<int32_t>(kErrorWinHttpCannotConnect));
  EXPECT_FALSE(std::filesystem::exists(HostOf(Temp("never.bin"))));
  EXPECT_EQ(WinHttpGetFile("", Temp("x"), nullptr).error_code, 3);
}

TEST_F(HttpTransportTest, SecondTransportReadsExactly10240BytesWithProgress) {
  // Each call appends one percentage, which must start at 0, end at 100 and never go back.
  std::vector<double> progress;
  HttpResult result = WinHttpGetFile(backend_->file_url("exact.bin"), Temp("exact.bin"),
                                     [&](double p) { progress.push_back(p); });
  EXPECT_EQ(result.http_code, 200);
  EXPECT_EQ(result.error_code, 0);
  EXPECT_EQ(ReadHost(HostOf(Temp("exact.bin"))), std::string(10240, 'x'));
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), 0.0);  // before the first block
  EXPECT_EQ(progress.back(), 100.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

  // The buffer doubles from 10240 bytes. 20480, 40960 and 81920 are all below the 100000-byte
  // body, so it stops at 163840. content_length is the declared length.
  WinHttpClient client(backend_->file_url("big.bin"), "GET");
  client.Request(WinHttpClient::Mode::kBinary);
  EXPECT_EQ(client.response().size(), 100000u);
  EXPECT_EQ(client.response().capacity(), 163840u);  // 10240 doubled four times
  EXPECT_EQ(client.content_length(), 100000u);
}

TEST_F(HttpTransportTest, SecondTransportWithoutContentLengthMakesNoProgressCalls) {
  // Without a Content-Length no percentage can be formed, so the callback is never called, not
  // even with 0. The file still arrives whole.
  backend_->SetFault("big.bin", {{"no_content_length", true}});
  int calls = 0;
  HttpResult result =
      WinHttpGetFile(backend_->file_url("big.bin"), Temp("big.bin"), [&](double) { ++calls; });
  EXPECT_EQ(result.http_code, 200);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(ReadHost(HostOf(Temp("big.bin"))), ReadHost((content_ / "big.bin").string()));
}

TEST_F(HttpTransportTest, SecondTransportFollowsRedirectsAndKeepsErrorPages) {
  // The redirect fault sends moved.bin on to exact.bin, and the second transport follows it to a
  // 200 and the 10240 bytes. A 404 page is then kept with error 0, as libcurl does.
  backend_->SetFault("moved.bin", {{"redirect", "/files/exact.bin"}});
  HttpResult result = WinHttpGetFile(backend_->file_url("moved.bin"), Temp("moved.bin"), nullptr);
  EXPECT_EQ(result.http_code, 200);
  EXPECT_EQ(ReadHost(HostOf(Temp("moved.bin"))), std::string(10240, 'x'));

  result = WinHttpGetFile(backend_->file_url("missing.bin"), Temp("404.html"), nullptr);
  EXPECT_EQ(result.http_code, 404);
  EXPECT_EQ(result.error_code, 0);
  EXPECT_FALSE(ReadHost(HostOf(Temp("404.html"))).empty());
}

TEST_F(HttpTransportTest, SecondTransportDecodesTextByTheResponseCharset) {
  // The text's bytes are UTF-8. Under gbk they are decoded as code page 936 and so differ from the
  // original; under UTF-8 they pass through unchanged.
  const std::string text = "{\"name\":\"你好\"}";
  const std::string path = "/pc_qrv_client/pcqrv_get_app_detail";
  for (const char* charset : {"gbk", "UTF-8"}) {
    SCOPED_TRACE(charset);
    backend_->SetScenario(
        {{"responses",
          {{"app_detail",
            {{"status", 200},
             {"body", text},
             // The back-end always answers with its own Content-Type; the raw header block is
             // searched as a whole, so the charset travels in a header of its own.
             {"headers", {{"X-Content-Type", std::string("text/plain; charset=") + charset}}}}}}}});
    HttpResult result = WinHttpPost(backend_->url(path), AppDetailBody("com.a"), "");
    EXPECT_EQ(result.http_code, 200);
    EXPECT_EQ(result.error_code, 0);
    if (std::string(charset) == "gbk") {
      // The UTF-8 bytes read as code page 936 text.
      EXPECT_EQ(result.body, platform::AnsiToUtf8(text, 936));
      EXPECT_NE(result.body, text);
    } else {
      EXPECT_EQ(result.body, text);
    }
  }
  // requests.back() is the request of the last loop pass, which must still carry the business
  // header and the exact content-length.
  auto requests = backend_->Requests(path);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["headers"]["ruz-access-businessid"], "pc_qrv");
  EXPECT_EQ(requests.back()["headers"]["content-length"],
            std::to_string(AppDetailBody("com.a").size()));
}

TEST_F(HttpTransportTest, SecondTransportTakesAnErrorStatusAsTheAnswer) {
  // The fault answers only the first request, with 500. The client takes that answer: one attempt,
  // status text "500" and no error.
  backend_->SetFault("exact.bin", {{"fail_first", 1}, {"fail_status", 500}});
  WinHttpClient client(backend_->file_url("exact.bin"), "GET");
  client.Request(WinHttpClient::Mode::kBinary);
  // An error status is an answer: no second attempt.
  EXPECT_EQ(client.attempts(), 1);
  EXPECT_EQ(client.status_text(), "500");
  EXPECT_EQ(client.error_code(), 0u);
}

TEST_F(HttpTransportTest, SecondTransportUsesTheMachinesFixedProxyOnTheNextAttempt) {
  // The machine's fixed proxy points at the back-end's plain HTTP port. The direct first attempt
  // to the closed port fails, and the second goes through the proxy and gets a status. So attempts
  // is 2 and the earlier connect error is not kept.
  int closed = ClosedPort();
  std::string target = "http://127.0.0.1:" + std::to_string(closed) + "/files/exact.bin";
  pelorin_test::TestMachine proxied(
      {{"proxy", {{"server", "127.0.0.1:" + std::to_string(backend_->http_port())}}}});
  WinHttpClient client(target, "GET");
  client.Request(WinHttpClient::Mode::kBinary);
  EXPECT_EQ(client.attempts(), 2);
  EXPECT_FALSE(client.status_text().empty());  // the proxy answered
  EXPECT_EQ(client.error_code(), 0u);          // the failed first attempt is not reported
  // The back-end journals a request after it has answered it.
  const bool seen = pelorin_test::WaitFor(
      [&] {
        // The journal is polled for up to 5 s. An entry naming the closed port shows the back-end
        // received the target URL, which only the proxy path can give it.
        for (const nlohmann::json& entry : backend_->Journal()) {
          if (entry.dump().find(std::to_string(closed)) != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(5));
  EXPECT_TRUE(seen) << "the request did not go through the proxy";
}

TEST_F(HttpTransportTest, SecondTransportBypassListKeepsTheRequestDirect) {
  std::string target = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
  pelorin_test::TestMachine proxied(
      {{"proxy",
        {{"server", "127.0.0.1:" + std::to_string(backend_->http_port())}, {"bypass", "127.*"}}}});
  WinHttpClient client(target, "GET");
  client.Request(WinHttpClient::Mode::kBinary);
  EXPECT_EQ(client.attempts(), 3);
  EXPECT_TRUE(client.status_text().empty());
  EXPECT_EQ(client.error_code(), kErrorWinHttpCannotConnect);
}

TEST_F(HttpTransportTest, SecondTransportResendsThroughTheScriptsProxyWithinTheAttempt) {
  int closed = ClosedPort();
  // The script names the back-end as proxy first, then DIRECT, and the back-end serves it from
  // content_. One attempt suffices because the request is resent through the script's proxy within
  // that attempt.
  std::ofstream(content_ / "proxy.pac")
      << "function FindProxyForURL(url, host) {\n  return \"PROXY 127.0.0.1:"
      << backend_->http_port() << "; DIRECT\";\n}\n";
  pelorin_test::TestMachine proxied(
      {{"proxy", {{"auto_config_url", backend_->http_file_url("proxy.pac")}}}});
  WinHttpClient client("http://127.0.0.1:" + std::to_string(closed) + "/files/exact.bin", "GET");
  client.Request(WinHttpClient::Mode::kBinary);
  EXPECT_EQ(client.attempts(), 1);
  EXPECT_FALSE(client.status_text().empty());

  // A script we cannot evaluate: the lookup fails and is recorded.
  std::ofstream(content_ / "proxy.pac")
      << "function FindProxyForURL(url, host) { if (isPlainHostName(host)) return 'DIRECT'; "
         "return 'PROXY a:1'; }";
  // The script file is overwritten in content_, so the back-end now serves the script that uses
  // isPlainHostName. Its lookup fails on all three attempts, and the bad-script error is what
  // remains.
  WinHttpClient failing("http://127.0.0.1:" + std::to_string(closed) + "/x", "GET");
  failing.Request(WinHttpClient::Mode::kBinary);
  EXPECT_EQ(failing.attempts(), 3);
  EXPECT_EQ(failing.error_code(), kErrorWinHttpBadAutoProxyScript);
}

}  // namespace
}  // namespace net
