/*
 * POSIX side of the peer host: process id, working directory, a single O_APPEND write per journal
 * line, and stop requests taken synchronously through sigtimedwait on a blocked SIGTERM/SIGINT
 * set.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "peer_host.h"

namespace peers {
namespace {

sigset_t StopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  return stop_signals;
}

}  // namespace

int HostProcessId() { return static_cast<int>(getpid()); }

std::string HostWorkingDirectory() {
  char cwd[4096] = "";
  // A path longer than the buffer, or any getcwd failure, yields an empty string.
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  return cwd;
}

void AppendToHostFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // O_APPEND makes the one write land at the end whoever else is writing.
  ssize_t written = ::write(fd, text.data(), text.size());
  (void)written;
  ::close(fd);
}

// Blocked signals stay pending instead of taking their default action, so only sigtimedwait
// consumes them.
void BlockStopRequests() {
  sigset_t stop_signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
}

bool WaitForStop(std::chrono::steady_clock::time_point deadline, int* signal_number) {
  sigset_t stop_signals = StopSignals();
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    // Recomputing the remaining time on each pass lets an EINTR or EAGAIN retry keep the original
    // deadline.
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const int got = sigtimedwait(&stop_signals, nullptr, &timeout);
    if (got > 0) {
      *signal_number = got;
      return true;
    }
    if (got < 0 && errno != EINTR && errno != EAGAIN) return false;
  }
}

}  // namespace peers
