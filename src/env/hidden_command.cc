/*
 * Runs a Windows command line without a window and returns its collected output, or an empty
 * string when anything fails. The line is split into a program word and parameters. The program is
 * then resolved by a fixed search to an existing file that is not a directory, and the machine
 * from platform::Current() runs it. FindMachineProgram exposes the same search on its own.
 */
#include "env/hidden_command.h"

#include <vector>

#include "platform/current_machine.h"

namespace env {
namespace {

std::string DirectoryOf(const std::string& path) {
  // Only backslashes count as separators. A path without one gives an empty directory, which the
  // search then leaves out.
  size_t slash = path.rfind('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::optional<std::string> FindWindowsProgram(platform::Machine& machine,
                                              const std::string& program) {
  std::vector<std::string> candidates;
  // A name containing a backslash, slash or colon is tried as given (and with ".exe"); only a bare
  // name is searched for in folders.
  bool bare = program.find_first_of("\\/:") == std::string::npos;
  if (bare) {
    std::vector<std::string> dirs;
    // When System32 is unknown, neither it nor its wbem folder is searched.
    if (auto system32 = machine.KnownFolderPath(platform::KnownFolder::kSystem32)) {
      dirs.push_back(*system32);
      dirs.push_back(*system32 + "\\wbem");
    }
    if (std::string module_dir = DirectoryOf(machine.ModulePath()); !module_dir.empty()) {
      dirs.push_back(module_dir);
    }
    for (const std::string& dir : dirs) {
      // Each directory is tried with the name as written, then with ".exe". For "wmic" the order
      // is System32\wmic, System32\wmic.exe, System32\wbem\wmic, System32\wbem\wmic.exe, then the
      // executable's directory.
      candidates.push_back(dir + "\\" + program);
      candidates.push_back(dir + "\\" + program + ".exe");
    }
  } else {
    candidates.push_back(program);
    candidates.push_back(program + ".exe");
  }
  for (const std::string& candidate : candidates) {
    uint32_t attributes = machine.GetAttributes(candidate);
    // Missing files and directories are passed over; the first remaining candidate wins.
    if (attributes == platform::kInvalidFileAttributes ||
        (attributes & platform::kFileAttributeDirectory) != 0) {
      continue;
    }
    return candidate;
  }
  return std::nullopt;
}

// The program word of a Windows command line and the parameters after it. The program name has
// no escapes: a quoted name runs to the next quote, an unquoted one to the first blank.
std::pair<std::string, std::string_view> SplitProgram(std::string_view line) {
  size_t start = line.find_first_not_of(" \t");
  // A line made only of blanks gives an empty name, which RunHiddenCommand treats as nothing to
  // run.
  if (start == std::string_view::npos) return {};
  line.remove_prefix(start);
  size_t end = 0;
  std::string program;
  if (line.front() == '"') {
    size_t close = line.find('"', 1);
    // With no closing quote, the program is everything after the opening quote and nothing is left
    // for the parameters.
    end = close == std::string_view::npos ? line.size() : close + 1;
    program =
        std::string(line.substr(1, (close == std::string_view::npos ? line.size() : close) - 1));
  } else {
    end = line.find_first_of(" \t");
    if (end == std::string_view::npos) end = line.size();
    program = std::string(line.substr(0, end));
  }
  std::string_view rest = line.substr(end);
  size_t first = rest.find_first_not_of(" \t");
  // Blanks between the program and the parameters are dropped; trailing blanks after the
  // parameters are kept.
  rest = first == std::string_view::npos ? std::string_view() : rest.substr(first);
  return {program, rest};
}

}  // namespace

std::optional<std::string> FindMachineProgram(const std::string& program) {
  return FindWindowsProgram(platform::Current(), program);
}

std::string RunHiddenCommand(std::string_view command_line, std::chrono::milliseconds timeout) {
  auto [name, parameters] = SplitProgram(command_line);
  if (name.empty()) return {};
  platform::Machine& machine = platform::Current();
  std::optional<std::string> program = FindWindowsProgram(machine, name);
  if (!program) return {};
  std::string output;
  uint32_t exit_code = 0;
  // Only the status of the run is checked. The exit code is collected but never looked at, so a
  // program that ends with a failure code still returns its output.
  if (machine.RunHidden(*program, parameters, timeout, &output, &exit_code) !=
      platform::kErrorSuccess) {
    return {};
  }
  return output;
}

}  // namespace env
