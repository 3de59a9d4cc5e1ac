#include "env/hidden_command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/current_machine.h"
#include "platform/text.h"

extern char** environ;

namespace env {
namespace {

constexpr int kWaitMs = 50;
constexpr size_t kPiece = 1023;

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::optional<std::string> FindWindowsProgram(platform::Machine& machine,
                                              const std::string& program) {
  std::vector<std::string> candidates;
  bool bare = program.find_first_of("\\/:") == std::string::npos;
  if (bare) {
    std::vector<std::string> dirs;
    if (auto system32 = machine.KnownFolderPath(platform::KnownFolder::kSystem32)) {
      dirs.push_back(*system32);
    }
    if (std::string module_dir = DirectoryOf(machine.ModulePath()); !module_dir.empty()) {
      dirs.push_back(module_dir);
    }
    for (const std::string& dir : dirs) {
      candidates.push_back(dir + "\\" + program);
      candidates.push_back(dir + "\\" + program + ".exe");
    }
  } else {
    candidates.push_back(program);
    candidates.push_back(program + ".exe");
  }
  for (const std::string& candidate : candidates) {
    uint32_t attributes = machine.GetAttributes(candidate);
    if (attributes == platform::kInvalidFileAttributes ||
        (attributes & platform::kFileAttributeDirectory) != 0) {
      continue;
    }
    return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> FindProgram(platform::Machine& machine, const std::string& program) {
  std::optional<std::string> path = FindWindowsProgram(machine, program);
  if (!path) return std::nullopt;
  return machine.ToHostPath(*path);
}

// The environment of the child: ours, with PELORIN_MACHINE naming the current machine so that the
// program answers for it.
std::vector<std::string> ChildEnvironment(const std::string& root) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "PELORIN_MACHINE=", 16) != 0) env.emplace_back(*entry);
  }
  env.push_back("PELORIN_MACHINE=" + root);
  return env;
}

// Reads what is available; true once the writing end is closed.
bool Drain(int fd, std::string* output) {
  char buffer[kPiece];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      output->append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

}  // namespace

std::optional<std::string> FindMachineProgram(const std::string& program) {
  return FindWindowsProgram(platform::Current(), program);
}

std::string RunHiddenCommand(std::string_view command_line) {
  std::vector<std::string> args = platform::SplitCommandLine(command_line);
  if (args.empty()) return {};
  platform::Machine& machine = platform::Current();
  std::optional<std::string> program = FindProgram(machine, args[0]);
  if (!program) return {};

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = ChildEnvironment(machine.Root());
  std::vector<char*> envp;
  for (std::string& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return {};
  }

  std::string output;
  bool closed = false;
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, closed ? 0 : WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (closed) continue;
    pollfd poll_fd{fds[0], POLLIN, 0};
    ::poll(&poll_fd, 1, kWaitMs);
    closed = Drain(fds[0], &output);
  }
  if (!closed) Drain(fds[0], &output);  // what the program wrote just before it ended
  ::close(fds[0]);
  return output;
}

}  // namespace env
