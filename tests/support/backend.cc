/*
 * Runs the back-end server as a child process for the lifetime of a Backend object. The
 * constructor writes the scenario into a fresh temporary state directory and forks and execs
 * pelorin-backend with port 0. It then reads the first line of the child's stdout as a JSON ready
 * event naming the chosen ports, the CA file and the journal path. The destructor stops the child
 * and removes the directory. Admin speaks minimal HTTP/1.1 to the admin port; the fault and
 * scenario setters wrap it and throw on any status but 200. Journal rereads the JSON-lines journal
 * on each call, and Requests filters it.
 */
#include "support/backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/test_util.h"

namespace pelorin_test {
namespace {

namespace fs = std::filesystem;

// An unreadable file yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls waitpid without blocking every 10 ms. Returns true once the child is reaped or is no
// longer a child (ECHILD), and false when `limit` passes.
bool WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Backend::Backend(nlohmann::json scenario, std::string content_dir,
                 std::vector<std::string> extra_args) {
  state_dir_ = MakeTempDir("pelorin-backend-test");
  const std::string scenario_file = state_dir_ + "/scenario.json";
  // The scenario goes into the state directory, which the destructor removes along with the log.
  std::ofstream(scenario_file) << scenario.dump(2);
  const std::string log_file = state_dir_ + "/backend.log";

  // Port 0 lets the back-end choose its ports; it reports them in the ready line.
  std::vector<std::string> args = {std::string(PELORIN_BIN_DIR) + "/pelorin-backend",
                                   "--port",
                                   "0",
                                   "--state-dir",
                                   state_dir_,
                                   "--scenario",
                                   scenario_file};
  if (!content_dir.empty()) {
    args.push_back("--content");
    args.push_back(content_dir);
  }
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  // argv points into the strings of `args`, which stay alive until execv in the child.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Both pipe ends are close-on-exec; the dup2 copy on fd 1 in the child does not inherit that
  // flag, so only stdout reaches the back-end.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // If the log cannot be opened, the child keeps the inherited stderr.
  const int log_fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // Recorded before fork so that the child can tell whether its parent has already exited.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], 1);
    if (log_fd >= 0) ::dup2(log_fd, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (log_fd >= 0) ::close(log_fd);
  // The pipe's write end is already closed here, so only the read end needs closing before
  // throwing.
  if (pid_ < 0) {
    ::close(out[0]);
    throw std::runtime_error("fork failed");
  }

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads until a newline arrives or 20 s pass; a timeout, end of file (the child exited) or a
  // read error stops the loop. Bytes after the first line are ignored.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // Parsing without exceptions marks bad or empty text as discarded, which the next check treats
  // as not ready.
  ready_ = nlohmann::json::parse(line.substr(0, line.find('\n')), nullptr, false);
  // On failure the child is killed and reaped and the state directory removed here, because a
  // constructor that throws gets no destructor call; the log goes into the error.
  if (ready_.is_discarded() || ready_.value("event", "") != "ready") {
    ::kill(pid_, SIGKILL);
    WaitExit(pid_, std::chrono::seconds(5));
    std::string log = ReadFile(log_file);
    std::error_code ec;
    fs::remove_all(state_dir_, ec);
    throw std::runtime_error("pelorin-backend did not become ready: " + log);
  }
  // Each field of the ready event must be present with the right kind, or the conversion throws.
  https_port_ = ready_["https_port"];
  http_port_ = ready_["http_port"];
  analytics_port_ = ready_["analytics_port"];
  admin_port_ = ready_["admin_port"];
  ca_file_ = ready_["ca_file"];
  journal_ = ready_["journal"];
}

// SIGTERM first, with 5 s to exit, then SIGKILL; pid_ is positive only for a started child.
Backend::~Backend() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!WaitExit(pid_, std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      WaitExit(pid_, std::chrono::seconds(5));
    }
  }
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(state_dir_, ec);
}

std::string Backend::url(std::string_view path) const {
  // `path` is appended as given, so it should start with '/'.
  return "https://127.0.0.1:" + std::to_string(https_port_) + std::string(path);
}

std::string Backend::http_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path);
}

int Backend::Admin(const std::string& method, const std::string& path, const std::string& body,
                   std::string* response_body) const {
  // Each call opens one loopback connection; "Connection: close" makes the server end it, which
  // ends the receive loop at EOF.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(admin_port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A socket or connect failure throws after closing any open descriptor.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot reach the back-end's admin port");
  }
  std::string request = method + " " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                        "Content-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL makes a closed peer give an error instead of a SIGPIPE in the test process;
    // partial sends continue from `sent`.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string response;
  char buffer[65536];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) response.append(buffer, n);
  ::close(fd);
  // "HTTP/1.1 200 OK\r\n...\r\n\r\nbody"
  int status = 0;
  // The status code starts at offset 9, after "HTTP/1.1 "; atoi stops at the following space. A
  // response of 12 bytes or fewer gives 0.
  if (response.size() > 12) status = std::atoi(response.c_str() + 9);
  // The body is whatever follows the first blank line, or empty if there is none.
  if (response_body != nullptr) {
    size_t end = response.find("\r\n\r\n");
    *response_body = end == std::string::npos ? "" : response.substr(end + 4);
  }
  return status;
}

void Backend::AdminOrThrow(const std::string& method, const std::string& path,
                           const nlohmann::json& body) const {
  std::string answer;
  // A default nlohmann::json body, as ClearFaults sends, dumps as "null".
  int status = Admin(method, path, body.dump(), &answer);
  if (status != 200) {
    throw std::runtime_error("pelorin-backend refused " + method + " " + path + ": " + answer);
  }
}

void Backend::SetFaults(const nlohmann::json& rules) {
  AdminOrThrow("PUT", "/admin/faults", rules);
}

void Backend::SetFault(const std::string& file, const nlohmann::json& rule) {
  // Sends a one-member object mapping `file` to its rule.
  AdminOrThrow("PATCH", "/admin/faults", nlohmann::json{{file, rule}});
}

void Backend::ClearFaults() { AdminOrThrow("DELETE", "/admin/faults", nlohmann::json()); }

void Backend::SetScenario(const nlohmann::json& scenario) {
  AdminOrThrow("PUT", "/admin/scenario", scenario);
}

void Backend::PatchScenario(const nlohmann::json& patch) {
  AdminOrThrow("PATCH", "/admin/scenario", patch);
}

nlohmann::json Backend::SampleEnvInfo() {
  return {{"client_type", -1},
          {"oem_type", 0},
          {"cpu_core_number", 2},
          {"physical_memory", 8},
          {"is_auto_pre_download", 1},
          {"is_open_market", 0},
          {"vt_state", 1},
          {"hyperv_state", 0},
          {"pbox_version", "1.0.0.0"},
          {"pelorin_version", "1.0.0.0"},
          {"architecture", "x64"},
          {"cpu_vendor", "Intel"},
          {"cpu_model", "cpu"},
          {"graphics_model", "gpu"},
          {"graphics_vendor", "vendor"},
          {"guid", "0123456789abcdef0123456789abcdef"},
          {"image_version", "1.0.0.0"},
          {"locale", "zh-CN"},
          {"login_openid", ""},
          {"login_type", ""},
          {"main_version", "1.0.0.0"},
          {"media_channel", "2000"},
          {"tovik", ""},
          {"region", ""},
          {"system_version", "10.0.19045"},
          {"max_disk_size", 1234567890u}};
}

// Rereads the whole journal on every call; lines that are not valid JSON are skipped.
std::vector<nlohmann::json> Backend::Journal() const {
  std::vector<nlohmann::json> entries;
  std::istringstream in(ReadFile(journal_));
  std::string line;
  while (std::getline(in, line)) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_discarded()) entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<nlohmann::json> Backend::Requests(std::string_view path) const {
  std::vector<nlohmann::json> out;
  for (auto& entry : Journal()) {
    const bool analytics = entry.value("port", "") == "analytics";
    // An empty `path` selects the analytics-port entries; otherwise only non-analytics entries
    // whose path equals `path` exactly.
    if (path.empty() ? analytics : (!analytics && entry.value("path", "") == path)) {
      out.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace pelorin_test
