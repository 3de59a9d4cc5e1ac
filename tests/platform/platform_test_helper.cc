// Test helper started by the platform tests.
//   exit <code>                  exits with <code>
//   crash | kill-self            dies by SIGSEGV | SIGKILL
//   sleep                        sleeps until killed, at most a minute (so that a failed test
//                                leaves nothing behind for long)
//   args <out-file> <args...>    writes {"argv": [...], "cwd": ..., "machine": ...} to <out-file>
//   hold-mutex <name> <ready>    creates and owns the mutex on $PELORIN_MACHINE, writes
//                                <ready> ("1" when it already existed, else "0"), sleeps
//   anything else                plays the machine's opener: writes its argument to
//                                $PELORIN_MACHINE/opened.txt

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/current_machine.h"

namespace {

void WriteAtomically(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  std::ofstream(temp) << text;
  std::rename(temp.c_str(), path.c_str());
}

[[noreturn]] void SleepForever() {
  while (true) pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "crash") {
    signal(SIGSEGV, SIG_DFL);  // a sanitizer's handler would turn the crash into exit(1)
    raise(SIGSEGV);
  }
  if (mode == "kill-self") raise(SIGKILL);
  if (mode == "sleep") {
    sleep(60);
    return 0;
  }
  if (mode == "args" && argc > 2) {
    nlohmann::json out;
    out["argv"] = nlohmann::json::array();
    for (int i = 3; i < argc; ++i) out["argv"].push_back(argv[i]);
    char cwd[4096];
    out["cwd"] = getcwd(cwd, sizeof(cwd)) ? cwd : "";
    const char* machine = getenv("PELORIN_MACHINE");
    out["machine"] = machine ? machine : "";
    WriteAtomically(argv[2], out.dump());
    return 0;
  }
  if (mode == "hold-mutex" && argc > 3) {
    std::string error;
    if (!platform::OpenCurrentFromEnvironment(&error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 2;
    }
    std::unique_ptr<platform::MutexHandle> handle;
    bool existed = false;
    if (platform::Current().CreateMutex(argv[2], true, &handle, &existed) != 0) return 3;
    WriteAtomically(argv[3], existed ? "1" : "0");
    SleepForever();
  }
  const char* machine = getenv("PELORIN_MACHINE");
  if (machine == nullptr || argc < 2) return 4;
  WriteAtomically(std::string(machine) + "/opened.txt", argv[1]);
  return 0;
}
