// pelorin-reg's command line (reg.exe syntax) and its confirmation prompt. Input: one argument
// per line up to the first empty line; what follows is standard input. Commands run against a
// machine of their own in a temporary directory. "export" never gets a machine: its FILE may name
// any host path, so it is checked only up to the point where it would open the machine.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"
#include "reg_command.h"

namespace {

platform::Machine& FuzzMachine() {
  static std::unique_ptr<platform::Machine> machine = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "pelorin-fuzz-reg-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    std::string error;
    std::unique_ptr<platform::Machine> opened = platform::Machine::Open(dir + "/machine", &error);
    if (!opened) {
      std::fprintf(stderr, "cannot open a machine in %s: %s\n", dir.c_str(), error.c_str());
      std::abort();
    }
    static const std::string remove = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(remove, ec);
    });
    return opened;
  }();
  return *machine;
}

bool IsExport(const std::vector<std::string>& args) {
  if (args.empty() || args[0].size() != 6) return false;
  for (size_t i = 0; i < 6; ++i) {
    if ((args[0][i] | 0x20) != "export"[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!bytes.empty()) {
    size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (line.empty()) break;
    args.emplace_back(line);
  }
  std::istringstream in{std::string(bytes)};
  std::ostringstream out, err;
  const bool may_open = !IsExport(args);
  const regtool::MachineOpener open = [may_open](std::string* error) -> platform::Machine* {
    if (!may_open) {
      *error = "no machine for export while fuzzing";
      return nullptr;
    }
    return &FuzzMachine();
  };
  const int code = regtool::RunRegCommand(open, args, in, out, err);
  if (code != 0 && code != 1) std::abort();
  return 0;
}
