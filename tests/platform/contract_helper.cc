// The program the contract tests start, on either host. Paths are Windows-form, written through
// the machine the process joins.
//   exit <code>                     exits with <code>
//   print <text>                    writes <text> to standard output, exits 0
//   sleep <ms>                      sleeps, exits 0
//   args <out-file> <args...>       writes {"argv": [...], "cwd": ...} to <out-file>
//   hold-mutex <name> <ready> <ms>  creates and owns the mutex, writes <ready> ("1" when it
//                                   already existed, else "0"), holds it <ms>, exits 0

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/arguments.h"
#include "platform/current_machine.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::ProgramArguments(argc, argv);
  const std::string mode = args.size() > 1 ? args[1] : "";
  if (mode == "exit" && args.size() > 2) return std::atoi(args[2].c_str());
  if (mode == "print" && args.size() > 2) {
    std::fputs(args[2].c_str(), stdout);
    return 0;
  }
  if (mode == "sleep" && args.size() > 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[2].c_str())));
    return 0;
  }
  std::string error;
  if (!platform::OpenCurrentFromEnvironment(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  platform::Machine& machine = platform::Current();
  if (mode == "args" && args.size() > 2) {
    nlohmann::json out;
    out["argv"] = std::vector<std::string>(args.begin() + 3, args.end());
    const std::u8string cwd = std::filesystem::current_path().u8string();
    out["cwd"] = machine.ToWindowsPath(std::string(cwd.begin(), cwd.end()));
    return machine.WriteFile(args[2], out.dump()) == 0 ? 0 : 3;
  }
  if (mode == "hold-mutex" && args.size() > 4) {
    std::unique_ptr<platform::MutexHandle> handle;
    bool existed = false;
    if (machine.CreateMutex(args[2], true, &handle, &existed) != 0) return 3;
    machine.WriteFile(args[3], existed ? "1" : "0");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[4].c_str())));
    return 0;
  }
  return 4;
}
