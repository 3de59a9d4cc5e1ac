// Analytics speed against pelorin-backend on loopback, in one run:
//   1. ReportEvent latency on the caller's thread once the first report has finished (the real
//      common and lazily computed parameters of the installer), p50 and p99;
//   2. sustained events per second from ReportEvent to the back-end's journal, with the
//      process's CPU time per event (every thread: reporting, manager, upload workers);
//   3. side by side, the same back-end fed by a bare sender: pre-encoded frames, one connection
//      each, on as many threads as the upload pool has — the ceiling the transport can reach.
//
//   pelorin-report-bench [LATENCY_EVENTS] [THROUGHPUT_EVENTS]   (defaults 2000 and 5000)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/product_paths.h"
#include "platform/current_machine.h"
#include "report/crypto.h"
#include "report/lumora_client.h"
#include "report/reporting.h"
#include "report/transport_mgr.h"
#include "report/wire_format.h"

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Counts the accepted events of one code in the back-end's journal. Reads only what was appended
// since the last call: re-reading the whole journal every poll would charge this process far more
// CPU than the reporting it measures.
class AcceptedCounter {
 public:
  AcceptedCounter(std::string journal, const std::string& code)
      : journal_(std::move(journal)), needle_("\"event_code\":\"" + code + "\"") {}

  size_t Count() {
    std::ifstream in(journal_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    pending_ += chunk;
    offset_ += chunk.size();
    size_t start = 0;
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view line(pending_.data() + start, end - start);
      if (line.find(needle_) != std::string_view::npos &&
          line.find("\"reply\":\"accept\"") != std::string_view::npos)
        ++count_;
    }
    pending_.erase(0, start);  // a line still being written is finished by a later read
    return count_;
  }

 private:
  std::string journal_;
  std::string needle_;
  size_t offset_ = 0;
  size_t count_ = 0;
  std::string pending_;
};

bool WaitAccepted(const std::string& journal, const std::string& code, size_t count,
                  std::chrono::seconds deadline) {
  AcceptedCounter counter(journal, code);
  const auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    if (counter.Count() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool SendFrame(int port, const std::string& frame) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok =
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  shutdown(fd, SHUT_WR);
  char buffer[512];
  while (ok && recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int latency_events = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int throughput_events = argc > 2 ? std::atoi(argv[2]) : 5000;
  const std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  char dir_template[] = "/tmp/pelorin-report-bench-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  setenv("PELORIN_MACHINE", (dir + "/machine").c_str(), 1);

  // The back-end, on free ports.
  // PELORIN_BENCH_BACKEND_NICE runs the back-end at that nice value: in use it is another machine,
  // here it shares the cores with the reporting thread, and this shows how much of the latency
  // that sharing accounts for. Unset, it runs at the bench's own level.
  const char* backend_nice = std::getenv("PELORIN_BENCH_BACKEND_NICE");
  const std::string nice_prefix = backend_nice != nullptr && *backend_nice != '\0'
                                      ? "nice -n " + std::to_string(std::atoi(backend_nice)) + " "
                                      : std::string();
  const std::string command = nice_prefix + bin +
                              "/pelorin-backend --port 0 --no-http --state-dir " + dir +
                              "/backend 2>/dev/null";
  FILE* backend = popen(command.c_str(), "r");
  char line[4096] = {};
  if (backend == nullptr || std::fgets(line, sizeof line, backend) == nullptr) {
    std::fprintf(stderr, "report_bench: pelorin-backend did not start\n");
    return 1;
  }
  nlohmann::json ready = nlohmann::json::parse(line);
  const int port = ready["analytics_port"];
  const std::string journal = ready["journal"];
  const int backend_pid = ready["pid"];
  setenv("PELORIN_ANALYTICS_HOST", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);

  std::string error;
  if (!platform::OpenCurrentFromEnvironment(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  ProductPaths::Instance().Init("Pelorin");
  report::InitReporting();  // the installer's own start: parameters, probes, queue, transport

  // Warm-up: the first report runs on its own thread and may wait for probes.
  report::ReportEvent("warmup", {{"k", "v"}});
  WaitAccepted(journal, "warmup", 1, std::chrono::seconds(60));

  // Where an event's time goes: building the parameter map (on the reporting thread), and encoding
  // the frame (on the transport's manager thread).
  const int parts = 500;
  auto t0 = Clock::now();
  lumora::StringMap built;
  for (int i = 0; i < parts; ++i) built = lumora::LumoraClient::BuildParams("part", {}, 0);
  auto t1 = Clock::now();
  std::string encoded;
  for (int i = 0; i < parts; ++i)
    lumora::EncodeRequestFrame("part", built, lumora::kAppKey, lumora::ProcessSessionKey(), 0,
                               &encoded);
  auto t2 = Clock::now();
  const double build_us = std::chrono::duration<double, std::micro>(t1 - t0).count() / parts;
  const double encode_us = std::chrono::duration<double, std::micro>(t2 - t1).count() / parts;

  // 1. latency on the caller's thread, paced so the transport keeps up.
  std::vector<double> micros;
  micros.reserve(latency_events);
  const lumora::StringMap params{
      {"page_id", "popup_install"}, {"card_id", "installing_card"}, {"element_id", "install_btn"}};
  for (int i = 0; i < latency_events; ++i) {
    const auto start = Clock::now();
    report::ReportEvent("latency", params);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::microseconds(1000));
  }
  std::sort(micros.begin(), micros.end());
  WaitAccepted(journal, "latency", latency_events, std::chrono::seconds(120));

  // 2. sustained rate, report to journal, and CPU per event.
  const double cpu_before = CpuSeconds();
  const auto start = Clock::now();
  for (int i = 0; i < throughput_events; ++i) report::ReportEvent("rate", params);
  const double report_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const bool all = WaitAccepted(journal, "rate", throughput_events, std::chrono::seconds(300));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_before;
  lumora::TransportMgr::Instance().Shutdown();

  // 3. the bare sender with the same frames and as many connections at once as the pool.
  const size_t pool = lumora::PoolSizeFor(std::thread::hardware_concurrency());
  std::string frame;
  lumora::EncodeRequestFrame("bare", lumora::LumoraClient::BuildParams("bare", params, 0),
                             lumora::kAppKey, lumora::ProcessSessionKey(), 0, &frame);
  std::atomic<int> next{0};
  const auto bare_start = Clock::now();
  std::vector<std::thread> senders;
  for (size_t t = 0; t < pool; ++t)
    senders.emplace_back([&] {
      while (next.fetch_add(1) < throughput_events) SendFrame(port, frame);
    });
  for (auto& s : senders) s.join();
  const double bare_seconds = std::chrono::duration<double>(Clock::now() - bare_start).count();

  std::printf(
      "ReportEvent latency after the first report (%d events): p50 %.1f us, p99 %.1f us, "
      "max %.1f us\n",
      latency_events, micros[micros.size() / 2], micros[micros.size() * 99 / 100], micros.back());
  std::printf(
      "sustained, ReportEvent to journal (%d events%s): %.0f events/s; reporting loop %.0f "
      "events/s; CPU %.1f us per event\n",
      throughput_events, all ? "" : ", NOT ALL ARRIVED", throughput_events / seconds,
      throughput_events / report_seconds, cpu / throughput_events * 1e6);
  std::printf(
      "per event: parameter map %.1f us (reporting thread), frame encoding %.1f us (manager "
      "thread; %zu-byte frame)\n",
      build_us, encode_us, encoded.size());
  std::printf("bare sender, pre-encoded frames on %zu connections at a time: %.0f frames/s\n", pool,
              throughput_events / bare_seconds);
  kill(backend_pid, SIGTERM);
  pclose(backend);
  std::filesystem::remove_all(dir);
  return 0;
}
