// pelorin-window-map RUNS IDLE_SECONDS -- PROGRAM ARGS...: on the X display of $DISPLAY (no window
// manager), starts PROGRAM RUNS times and reports for each the time from the start of the process
// to the mapping of its first top-level window; after the last run it leaves that window idle
// for IDLE_SECONDS and reports the CPU time the process used meanwhile (share of one core).
// Output: one JSON object per line.
#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::string(argv[3]) != "--") {
    std::fprintf(stderr, "usage: pelorin-window-map RUNS IDLE_SECONDS -- PROGRAM ARGS...\n");
    return 2;
  }
  int runs = std::atoi(argv[1]);
  int idle = std::atoi(argv[2]);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    while (XPending(display)) {
      XEvent e;
      XNextEvent(display, &e);
    }
    Clock::time_point start = Clock::now();
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[4], nullptr, nullptr, argv + 4, environ) != 0) return 1;
    bool mapped = false;
    while (!mapped && Clock::now() - start < std::chrono::seconds(30)) {
      if (!XPending(display)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      XEvent e;
      XNextEvent(display, &e);
      mapped = e.type == MapNotify;
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (mapped) times.push_back(ms);
    std::printf("{\"run\": %d, \"mapped_ms\": %.1f, \"mapped\": %s}\n", run, ms,
                mapped ? "true" : "false");
    if (run + 1 == runs && mapped && idle > 0) {
      std::this_thread::sleep_for(std::chrono::seconds(1));  // past the first paint
      double before = CpuSeconds(pid);
      std::this_thread::sleep_for(std::chrono::seconds(idle));
      double used = CpuSeconds(pid) - before;
      std::printf("{\"idle_seconds\": %d, \"cpu_seconds\": %.3f, \"core_share_percent\": %.3f}\n",
                  idle, used, 100.0 * used / idle);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    std::printf("{\"median_mapped_ms\": %.1f, \"runs\": %zu}\n", times[times.size() / 2],
                times.size());
  }
  XCloseDisplay(display);
  return 0;
}
