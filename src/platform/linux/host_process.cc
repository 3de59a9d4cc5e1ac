// Processes of the host machine: starting programs and documents, the process list, and facts
// about the running process.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "platform/linux/host_machine.h"
#include "platform/linux/host_util.h"
#include "platform/text.h"
#include "platform/windows_path.h"

extern char** environ;

namespace platform {
namespace {

constexpr char kMachineVariable[] = "PELORIN_MACHINE";

// "https://…", "mailto:…", "pelorin://…": a scheme of two or more characters (so "C:\x" is a path)
// followed by ":".
bool IsUrl(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;
  const auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (!alpha(text[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The parameters of a program are everything after its name on the Windows command line, so the
// first of them follows the ordinary rules (no special program-name reading).
std::vector<std::string> SplitParameters(std::string_view parameters) {
  std::vector<std::string> args = SplitCommandLine("x " + std::string(parameters));
  args.erase(args.begin());
  return args;
}

// Programs are ELF images, anything with an execute bit (scripts run by their "#!" line) and
// anything named .exe; the rest are documents.
bool IsProgram(const std::string& host_path, const struct stat& st) {
  if (st.st_mode & 0111) return true;
  const std::string name = host::Basename(host_path);
  if (name.size() > 4 && EqualsIgnoreCase(std::string_view(name).substr(name.size() - 4), ".exe")) {
    return true;
  }
  const int fd = open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[4];
  const bool elf = read(fd, magic, 4) == 4 && memcmp(magic,
                                                     "\x7f"
                                                     "ELF",
                                                     4) == 0;
  close(fd);
  return elf;
}

// A Windows exit code for a wait status. A process killed by a signal gets the code its Windows
// counterpart would: the exception status for a crash, 3 for abort(), 1 for a kill.
uint32_t ExitCodeOf(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (!WIFSIGNALED(status)) return 1;
  switch (WTERMSIG(status)) {
    case SIGSEGV:
    case SIGBUS:
      return 0xC0000005;  // access violation
    case SIGILL:
      return 0xC000001D;  // illegal instruction
    case SIGFPE:
      return 0xC0000094;  // integer divide by zero
    case SIGABRT:
      return 3;
    default:
      return 1;
  }
}

// The child joins this machine whatever our own environment says: ours, with `machine_entry`
// ("PELORIN_MACHINE=<root>") in place of any definition of the variable; null-terminated.
std::vector<char*> ChildEnvironment(const std::string& machine_entry) {
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (strncmp(*e, kMachineVariable, sizeof(kMachineVariable) - 1) == 0 &&
        (*e)[sizeof(kMachineVariable) - 1] == '=') {
      continue;
    }
    envp.push_back(*e);
  }
  envp.push_back(const_cast<char*>(machine_entry.c_str()));
  envp.push_back(nullptr);
  return envp;
}

// Signals as the child starts them: none blocked, every handler back to its default.
void DefaultSignals(posix_spawnattr_t* attributes, short extra_flags) {
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attributes, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(attributes, &defaults);
  posix_spawnattr_setflags(attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags);
}

WinError SpawnError(int rc) {
  if (rc == ENOENT) return kErrorFileNotFound;
  if (rc == EACCES || rc == ENOEXEC) return kErrorBadExeFormat;
  return WinErrorFromErrno(rc);
}

// Reads what the pipe holds now, keeping at most kMaxHiddenOutput bytes in *output; true once
// every writer has closed it.
bool DrainPipe(int fd, std::string* output) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      const size_t room = kMaxHiddenOutput - std::min(kMaxHiddenOutput, output->size());
      output->append(buffer, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

std::string ReadLink(const std::string& path) {
  char buffer[4096];
  const ssize_t n = readlink(path.c_str(), buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

WinError HostMachine::Spawn(const std::string& program, bool search_path,
                            const std::vector<std::string>& args, const std::string& directory,
                            bool wait, uint32_t* exit_code, uint32_t wait_ms,
                            const std::function<bool()>& cancelled) const {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const std::string machine_entry = fmt::format("{}={}", kMachineVariable, root_);
  std::vector<char*> envp = ChildEnvironment(machine_entry);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  DefaultSignals(&attributes, 0);

  pid_t pid = 0;
  const int rc =
      search_path
          ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data())
          : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return SpawnError(rc);
  if (!wait) {
    // The parent resumes once the child's exec has replaced its image, but the kernel publishes the
    // new environment a moment later, and until then the child is not known as this machine's.
    // Waiting for it makes a started program visible in Processes() when this returns.
    const std::string environ_file = fmt::format("/proc/{}/environ", pid);
    for (int i = 0; i < 2000; ++i) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        if (exit_code != nullptr) *exit_code = 0;
        return kErrorSuccess;
      }
      std::string environment;
      if (!host::ReadHostFile(environ_file, &environment) || !environment.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Someone must collect the child's status or it lingers as a zombie.
    std::thread([pid] {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    if (exit_code != nullptr) *exit_code = 0;
    return kErrorSuccess;
  }
  int status = 0;
  if (wait_ms != kWaitForever || cancelled) {
    const auto deadline = wait_ms == kWaitForever ? std::chrono::steady_clock::time_point::max()
                                                  : std::chrono::steady_clock::now() +
                                                        std::chrono::milliseconds(wait_ms);
    for (;;) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) return WinErrorFromErrno(errno);
      const bool timed_out = std::chrono::steady_clock::now() >= deadline;
      if (timed_out || (cancelled && cancelled())) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return timed_out ? kErrorTimeout : kErrorCancelled;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (exit_code != nullptr) *exit_code = ExitCodeOf(status);
    return kErrorSuccess;
  }
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return WinErrorFromErrno(errno);
  }
  if (exit_code != nullptr) *exit_code = ExitCodeOf(status);
  return kErrorSuccess;
}

WinError HostMachine::OpenWithOpener(const std::string& target,
                                     const std::string& directory) const {
  if (facts_.opener.empty()) return kErrorNoAssociation;
  // The target is the opener's one argument, never text for a shell. URLs start with a scheme
  // and documents are absolute host paths, so the target cannot read as an option.
  const WinError e = Spawn(facts_.opener, facts_.opener.find('/') == std::string::npos,
                           {facts_.opener, target}, directory, false, nullptr);
  return e == kErrorFileNotFound || e == kErrorBadExeFormat ? kErrorNoAssociation : e;
}

WinError HostMachine::StartProcess(const StartOptions& options, uint32_t* exit_code) {
  if (exit_code != nullptr) *exit_code = 0;
  std::string directory;
  if (!options.directory.empty()) {
    Resolved dir;
    if (WinError e = Resolve(options.directory, false, &dir)) return e;
    if (!host::IsDirectory(dir.host)) return kErrorDirectory;
    directory = dir.host;
  }
  if (options.file.empty()) return kErrorFileNotFound;
  if (IsUrl(options.file)) return OpenWithOpener(options.file, directory);

  // A bare or relative name is looked for in the working directory, then in System32, also with
  // ".exe" added when it has no extension, as the shell searches.
  std::vector<std::string> candidates;
  DrivePath split;
  if (SplitDrivePath(options.file, &split)) {
    candidates.push_back(options.file);
  } else {
    std::vector<std::string> bases;
    bases.push_back(options.directory.empty() ? FullPath(".", "")
                                              : FullPath(options.directory, ""));
    if (auto system = KnownFolderPath(KnownFolder::kSystem32)) bases.push_back(*system);
    for (const std::string& base : bases) {
      const std::string full = NormalizeWindowsPath(options.file, base);
      candidates.push_back(full);
      const size_t last = full.find_last_of('\\');
      if (full.find('.', last == std::string::npos ? 0 : last) == std::string::npos) {
        candidates.push_back(full + ".exe");
      }
    }
  }
  std::string host;
  struct stat st;
  WinError error = kErrorFileNotFound;
  for (const std::string& candidate : candidates) {
    Resolved r;
    if (WinError e = Resolve(candidate, false, &r)) {
      error = e;
      continue;
    }
    if (stat(r.host.c_str(), &st) == 0) {
      host = r.host;
      break;
    }
    error =
        kErrorFileNotFound;  // the shell says "not found" whether the file or its folder is missing
  }
  if (host.empty()) return error;

  if (S_ISDIR(st.st_mode) || !IsProgram(host, st)) return OpenWithOpener(host, directory);
  std::vector<std::string> args = SplitParameters(options.parameters);
  args.insert(args.begin(), host);
  std::string image = host;
  if (options.image != nullptr) {
    // The checked bytes: the path must still name the file the caller holds (one renamed over
    // it is refused), and the child execs through the caller's descriptor, so nothing renamed
    // over the path after this comparison can be started in its place.
    const int fd = HostFileDescriptor(*options.image);
    struct stat held;
    if (fd < 0 || fstat(fd, &held) != 0) return kErrorInvalidHandle;
    if (held.st_dev != st.st_dev || held.st_ino != st.st_ino) return kErrorAccessDenied;
    image = fmt::format("/proc/{}/fd/{}", getpid(), fd);
  }
  return Spawn(image, false, args, directory, options.wait, exit_code, options.wait_ms,
               options.cancelled);
}

WinError HostMachine::RunHidden(std::string_view program, std::string_view parameters,
                                std::chrono::milliseconds timeout, std::string* output,
                                uint32_t* exit_code) {
  output->clear();
  if (exit_code != nullptr) *exit_code = 0;
  Resolved r;
  if (WinError e = Resolve(program, false, &r)) return e;
  struct stat st;
  if (stat(r.host.c_str(), &st) != 0) return kErrorFileNotFound;
  if (S_ISDIR(st.st_mode)) return kErrorAccessDenied;
  std::vector<std::string> args = SplitParameters(parameters);
  args.insert(args.begin(), r.host);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string machine_entry = fmt::format("{}={}", kMachineVariable, root_);
  std::vector<char*> envp = ChildEnvironment(machine_entry);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return WinErrorFromErrno(errno);
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that a time-out also ends what the program started.
  posix_spawnattr_setpgroup(&attributes, 0);
  DefaultSignals(&attributes, POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, r.host.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return SpawnError(rc);
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool closed = false;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      status = 0;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      DrainPipe(fds[0], output);
      close(fds[0]);
      return kErrorTimeout;
    }
    // Short steps: the exit is noticed by waitpid, and a program that closed its output early
    // (or handed it to a child that lives on) must not keep us polling a dead pipe.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (!closed) {
      pollfd poll_fd{fds[0], POLLIN, 0};
      poll(&poll_fd, 1, static_cast<int>(std::min<int64_t>(50, left.count() + 1)));
      closed = DrainPipe(fds[0], output);
    } else {
      std::this_thread::sleep_for(std::min(std::chrono::milliseconds(10), left));
    }
  }
  // What the program wrote just before it ended; whatever it left running keeps no hold on us.
  if (!closed) DrainPipe(fds[0], output);
  close(fds[0]);
  if (exit_code != nullptr) *exit_code = ExitCodeOf(status);
  return kErrorSuccess;
}

std::vector<ProcessInfo> HostMachine::Processes() const {
  std::vector<ProcessInfo> processes;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return processes;
  std::map<std::string, bool> same_root;  // PELORIN_MACHINE value → names this machine
  const std::string prefix = std::string(kMachineVariable) + "=";
  while (const struct dirent* entry = readdir(proc)) {
    const std::string pid_text = entry->d_name;
    if (pid_text.empty() || !std::all_of(pid_text.begin(), pid_text.end(),
                                         [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const std::string dir = "/proc/" + pid_text;
    std::string environment;
    if (!host::ReadHostFile(dir + "/environ", &environment) || environment.empty()) continue;
    std::string value;
    bool found = false;
    for (size_t pos = 0; pos < environment.size();) {
      size_t end = environment.find('\0', pos);
      if (end == std::string::npos) end = environment.size();
      if (environment.compare(pos, prefix.size(), prefix) == 0) {
        value = environment.substr(pos + prefix.size(), end - pos - prefix.size());
        found = true;  // the last definition wins, as getenv would see it
      }
      pos = end + 1;
    }
    if (!found || value.empty()) continue;
    bool same;
    if (value == root_) {
      same = true;
    } else {
      std::string path = value[0] == '/' ? value : host::Join(ReadLink(dir + "/cwd"), value);
      auto cached = same_root.find(path);
      if (cached == same_root.end()) {
        cached = same_root.emplace(path, host::RealPath(path) == root_).first;
      }
      same = cached->second;
    }
    if (!same) continue;

    // The executable's own name: /proc/<pid>/comm is cut to 15 bytes.
    std::string exe = ReadLink(dir + "/exe");
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() &&
        exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      exe.resize(exe.size() - kDeleted.size());
    }
    std::string name = host::Basename(exe);
    if (name.empty()) {
      std::string command_line;
      if (!host::ReadHostFile(dir + "/cmdline", &command_line)) continue;
      const std::string argv0 = command_line.substr(0, command_line.find('\0'));
      name = argv0.substr(
          argv0.find_last_of("/\\") == std::string::npos ? 0 : argv0.find_last_of("/\\") + 1);
    }
    if (name.empty()) continue;
    processes.push_back({static_cast<uint32_t>(std::stoul(pid_text)), name});
  }
  closedir(proc);
  std::sort(processes.begin(), processes.end(),
            [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  return processes;
}

uint32_t HostMachine::CurrentProcessId() const { return static_cast<uint32_t>(getpid()); }

bool HostMachine::IsElevated() const {
  if (facts_.elevated) return *facts_.elevated;
  return geteuid() == 0;
}

std::string HostMachine::ModulePath() const {
  const std::string exe = ReadLink("/proc/self/exe");
  return exe.empty() ? std::string() : ToWindowsPath(exe);
}

std::pair<std::string, std::string> HostMachine::UserLocale() const {
  std::string locale;
  const auto raw = facts_.raw->find("locale");
  if (raw != facts_.raw->end() && raw->is_string()) {
    locale = raw->get<std::string>();
  } else {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* value = getenv(variable);
      if (value != nullptr && *value != '\0') {
        locale = value;
        break;
      }
    }
    // "en_US.UTF-8@euro" → "en_US"; "C" and "POSIX" name no language.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale == "C" || locale == "POSIX") locale.clear();
  }
  const size_t separator = locale.find_first_of("-_");
  if (separator == std::string::npos) return {locale, ""};
  return {locale.substr(0, separator), locale.substr(separator + 1)};
}

}  // namespace platform
