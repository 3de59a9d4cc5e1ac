// The machine description's cost once its once-only facts are cached, next to the cost of
// starting one process (/bin/true), which is what a build must no longer pay.
//
//   pelorin-env-bench [BUILDS]     (default 20000)
//
// Runs in a fresh machine in a temporary directory. Prints the first build's time, then the
// median and 99th percentile of the later builds and of 200 process starts.

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/product_paths.h"
#include "env/env_info.h"
#include "platform/current_machine.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void Report(const char* what, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  double p50 = samples[samples.size() / 2];
  double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  std::printf("%-34s n=%-6zu p50 %9.1f us   p99 %9.1f us\n", what, samples.size(), p50, p99);
}

}  // namespace

int main(int argc, char** argv) {
  int builds = argc > 1 ? std::atoi(argv[1]) : 20000;
  char pattern[] = "/tmp/pelorin-env-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  std::string root = std::string(pattern) + "/machine";
  setenv("PELORIN_MACHINE", root.c_str(), 1);
  std::string error;
  auto machine = platform::Machine::Open(root, &error);
  if (!machine) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  platform::ScopedMachine scoped(std::move(machine));
  ProductPaths::Instance().Init("Pelorin");

  auto start = Clock::now();
  env::EnvInfo first = env::BuildEnvInfo();
  std::printf("first build (probes, OpenGL, identity) %9.1f ms   graphics: %s\n",
              Micros(Clock::now() - start) / 1000.0, first.graphics_model.c_str());

  std::vector<double> cached;
  cached.reserve(static_cast<size_t>(builds));
  for (int i = 0; i < builds; ++i) {
    auto t = Clock::now();
    env::EnvInfo info = env::BuildEnvInfo();
    cached.push_back(Micros(Clock::now() - t));
    if (info.guid != first.guid) return 2;
  }
  Report("BuildEnvInfo, later builds", cached);

  std::vector<double> spawns;
  for (int i = 0; i < 200; ++i) {
    auto t = Clock::now();
    pid_t pid = 0;
    char* args[] = {const_cast<char*>("/bin/true"), nullptr};
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, args, environ) != 0) return 3;
    int status = 0;
    waitpid(pid, &status, 0);
    spawns.push_back(Micros(Clock::now() - t));
  }
  Report("one process start (/bin/true)", spawns);
  std::filesystem::remove_all(pattern);
  return 0;
}
