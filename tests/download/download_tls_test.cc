// The downloader refuses a server whose certificate does not prove it is the host asked for,
// through its public interface only: a certificate signed by the trusted CA but naming another
// host, or expired, ends the download before any request reaches the server.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "download/downloader.h"
#include "support/backend.h"
#include "support/test_machine.h"

namespace {

using download::Downloader;
using download::Result;

TEST(DownloadTlsTest, WrongHostAndExpiredCertificatesAreRefused) {
  struct Case {
    const char* cert_fault;  // "" for the back-end's good certificate
    Result expected;
  } cases[] = {
      {"", Result::SUCCESSED},  // the same setup succeeds when the certificate is right
      {"wrong-host", Result::FETCH_FILE_INFO_FAILED},
      {"expired", Result::FETCH_FILE_INFO_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cert_fault);
    pelorin_test::TestMachine machine;
    const std::string content = machine.root() + "/content";
    std::filesystem::create_directories(content);
    std::ofstream(content + "/tls.bin", std::ios::binary) << std::string(5000, 't');
    std::vector<std::string> args;
    if (*c.cert_fault != '\0') args = {"--cert-fault", c.cert_fault};
    pelorin_test::Backend backend(nlohmann::json::object(), content, args);
    ::setenv("PELORIN_CA_FILE", backend.ca_file().c_str(), 1);

    Downloader downloader;
    downloader.set_fetch_file_info_retry_times(0);
    const std::string target = "C:\\Downloads\\tls.bin";
    std::shared_future<Result> future = downloader.start(backend.file_url("tls.bin"), target);
    ASSERT_EQ(future.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    EXPECT_EQ(future.get(), c.expected);
    const bool landed = std::filesystem::exists(machine.HostPath(target));
    EXPECT_EQ(landed, c.expected == Result::SUCCESSED);
    if (c.expected != Result::SUCCESSED) {
      EXPECT_TRUE(backend.Journal().empty()) << "a request got past the handshake";
    }
    ::unsetenv("PELORIN_CA_FILE");
  }
}

}  // namespace
