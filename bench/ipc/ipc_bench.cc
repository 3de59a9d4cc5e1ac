// Channel latency and throughput between processes, side by side with pipes (the kernel's plain
// byte stream between the same processes) as the baseline.
//
//   pelorin-ipc-bench [LATENCY_MESSAGES] [THROUGHPUT_MESSAGES]
//
// latency:    one sender, one receiver; 1 KiB messages sent one at a time with a pause between
//             them, so each finds the receiver asleep; the message carries its send time and the
//             receiver takes the difference (CLOCK_MONOTONIC is one clock for all processes).
//             "channel" keeps its sending channel open; "channel, open per send" opens and closes
//             it for each message, as IpcManager::Send does.
// throughput: one sender, three receivers, 1 KiB messages as fast as they go; the sender waits
//             for room (channel) or blocks in write (pipes, one per receiver); time from the first
//             send until every receiver has all messages.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/channel.h"

namespace {

using std::chrono::milliseconds;

constexpr size_t kMessageBytes = 1024;

// Reads CLOCK_MONOTONIC as whole nanoseconds; for example 2 s and 500 ns gives 2'000'000'500.
int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Loops because read may return fewer bytes than asked, so a 1024-byte message can arrive as 600
// then 424. Returns false on end of file (0) or error (-1), leaving whatever was read so far in
// the buffer.
bool ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Runs `body` in a child process; the child writes its result bytes to the returned pipe.
struct Child {
  pid_t pid;
  int result_fd;
};

// The child closes the read end, runs `body` with the write end and leaves through _exit, so it
// never returns into the caller's code. The parent closes the write end, so once the child exits a
// read of result_fd sees end of file instead of waiting.
Child Fork(const std::function<void(int result_fd)>& body) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    body(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

// Closes the result pipe before waiting, so a child still writing gets an error and exits instead
// of blocking.
void Reap(const Child& child) {
  close(child.result_fd);
  waitpid(child.pid, nullptr, 0);
}

struct Latency {
  double p50_us, p99_us, max_us;
};

// Each percentile takes the sorted index q*(n-1), truncated: with 20000 samples, p99 is index
// 19799 and p50 is index 9999; the maximum is the last element.
Latency Summarize(std::vector<int64_t> ns) {
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) { return ns[static_cast<size_t>(q * (ns.size() - 1))] / 1000.0; };
  return {at(0.50), at(0.99), ns.back() / 1000.0};
}

void Pause() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

// --- latency
// --------------------------------------------------------------------------------------

Latency ChannelLatency(const std::string& shm, int count, bool open_per_send) {
  // The receiver opens its end of the channel before sending the ready byte, so no message is sent
  // before a receiver exists. A 5 s Receive timeout ends the loop early, so it may report fewer
  // than `count` samples.
  Child receiver = Fork([&](int out) {
    auto channel = ipc::Channel::OpenShm(shm, ipc::ChannelMode::kReceiver);
    char ready = 1;
    WriteAll(out, &ready, 1);
    std::vector<int64_t> latencies;
    std::string message;
    while (static_cast<int>(latencies.size()) < count &&
           channel->Receive(&message, milliseconds(5000))) {
      int64_t sent;
      std::memcpy(&sent, message.data(), sizeof(sent));
      latencies.push_back(NowNs() - sent);
    }
    WriteAll(out, latencies.data(), latencies.size() * sizeof(int64_t));
  });
  char ready;
  ReadAll(receiver.result_fd, &ready, 1);
  std::string message(kMessageBytes, 'm');
  std::unique_ptr<ipc::Channel> kept;
  if (!open_per_send) kept = ipc::Channel::OpenShm(shm, ipc::ChannelMode::kSender);
  for (int i = 0; i < count; ++i) {
    Pause();
    std::unique_ptr<ipc::Channel> fresh;
    // The send time is taken after this open, so opening and closing the channel happen outside
    // the measured interval.
    if (open_per_send) fresh = ipc::Channel::OpenShm(shm, ipc::ChannelMode::kSender);
    ipc::Channel& channel = open_per_send ? *fresh : *kept;
    int64_t now = NowNs();
    // Only the first 8 bytes change; the rest of the 1 KiB stays as filler.
    std::memcpy(message.data(), &now, sizeof(now));
    channel.Send(message, milliseconds(1000));
  }
  std::vector<int64_t> latencies(count);
  ReadAll(receiver.result_fd, latencies.data(), latencies.size() * sizeof(int64_t));
  Reap(receiver);
  return Summarize(latencies);
}

// The pipe is made before the fork so both processes hold both ends; each side then closes the end
// it does not use.
Latency PipeLatency(int count) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  Child receiver = Fork([&](int out) {
    close(fds[1]);
    char ready = 1;
    WriteAll(out, &ready, 1);
    std::vector<int64_t> latencies;
    std::string message(kMessageBytes, '\0');
    for (int i = 0; i < count && ReadAll(fds[0], message.data(), message.size()); ++i) {
      int64_t sent;
      std::memcpy(&sent, message.data(), sizeof(sent));
      latencies.push_back(NowNs() - sent);
    }
    WriteAll(out, latencies.data(), latencies.size() * sizeof(int64_t));
  });
  close(fds[0]);
  char ready;
  ReadAll(receiver.result_fd, &ready, 1);
  std::string message(kMessageBytes, 'm');
  for (int i = 0; i < count; ++i) {
    Pause();
    int64_t now = NowNs();
    std::memcpy(message.data(), &now, sizeof(now));
    WriteAll(fds[1], message.data(), message.size());
  }
  // Closing the only remaining write end gives the receiver end of file, which ends its loop if it
  // is still reading.
  close(fds[1]);
  std::vector<int64_t> latencies(count);
  ReadAll(receiver.result_fd, latencies.data(), latencies.size() * sizeof(int64_t));
  Reap(receiver);
  return Summarize(latencies);
}

// --- throughput
// -----------------------------------------------------------------------------------

double ChannelThroughput(const std::string& shm, int count) {
  // Receivers are forked one at a time, and each must send its ready byte before the next starts,
  // so all three are attached before the first send.
  std::vector<Child> receivers;
  for (int r = 0; r < 3; ++r) {
    receivers.push_back(Fork([&](int out) {
      auto channel = ipc::Channel::OpenShm(shm, ipc::ChannelMode::kReceiver);
      char ready = 1;
      WriteAll(out, &ready, 1);
      std::string message;
      int got = 0;
      while (got < count && channel->Receive(&message, milliseconds(5000))) ++got;
      int64_t done = NowNs();
      WriteAll(out, &done, sizeof(done));
    }));
    char ready;
    ReadAll(receivers.back().result_fd, &ready, 1);
  }
  auto sender = ipc::Channel::OpenShm(shm, ipc::ChannelMode::kSender);
  const std::string message(kMessageBytes, 't');
  const int64_t start = NowNs();
  // Send waits up to 5 s for room when the receivers fall behind.
  for (int i = 0; i < count; ++i) sender->Send(message, milliseconds(5000));
  int64_t end = start;
  // The end time is the latest finish among the receivers; if a finish time cannot be read it
  // stays `start` and does not move the end.
  for (const Child& child : receivers) {
    int64_t done = start;
    ReadAll(child.result_fd, &done, sizeof(done));
    end = std::max(end, done);
    Reap(child);
  }
  // Counts each message once, not once per receiver: 200000 messages in 0.5 s gives 400000 msg/s.
  return count / ((end - start) / 1e9);
}

// Uses one pipe per receiver, because a pipe delivers each byte to only one reader; the sender
// writes every message three times.
double PipeThroughput(int count) {
  std::vector<Child> receivers;
  std::vector<int> writers;
  for (int r = 0; r < 3; ++r) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    receivers.push_back(Fork([&](int out) {
      close(fds[1]);
      // The child also inherited the write ends of the pipes made for earlier receivers and closes
      // them here. Otherwise those receivers would never see end of file when the parent closes
      // its ends.
      for (int w : writers) close(w);
      char ready = 1;
      WriteAll(out, &ready, 1);
      std::string message(kMessageBytes, '\0');
      for (int i = 0; i < count && ReadAll(fds[0], message.data(), message.size()); ++i) {
      }
      int64_t done = NowNs();
      WriteAll(out, &done, sizeof(done));
    }));
    close(fds[0]);
    writers.push_back(fds[1]);
    char ready;
    ReadAll(receivers.back().result_fd, &ready, 1);
  }
  const std::string message(kMessageBytes, 't');
  const int64_t start = NowNs();
  for (int i = 0; i < count; ++i) {
    // Each write blocks while that receiver's pipe buffer is full, which throttles the sender to
    // the slowest receiver.
    for (int w : writers) WriteAll(w, message.data(), message.size());
  }
  // Closing the write ends lets any receiver that is still reading stop at end of file.
  for (int w : writers) close(w);
  int64_t end = start;
  for (const Child& child : receivers) {
    int64_t done = start;
    ReadAll(child.result_fd, &done, sizeof(done));
    end = std::max(end, done);
    Reap(child);
  }
  return count / ((end - start) / 1e9);
}

void PrintLatency(const char* name, const Latency& l) {
  std::printf("  %-28s p50 %8.1f us   p99 %8.1f us   max %9.1f us\n", name, l.p50_us, l.p99_us,
              l.max_us);
}

}  // namespace

int main(int argc, char** argv) {
  const int latency_count = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int throughput_count = argc > 2 ? std::atoi(argv[2]) : 200000;
  // The process id makes the shared-memory name differ between runs that happen at the same time.
  // All three channel measurements reuse this name.
  const std::string shm = "/pelorin-ipc-bench-" + std::to_string(getpid());

  std::printf("one-way latency, 1 KiB, %d messages, 200 us apart:\n", latency_count);
  PrintLatency("channel", ChannelLatency(shm, latency_count, false));
  PrintLatency("channel, open per send", ChannelLatency(shm, latency_count, true));
  PrintLatency("pipe (baseline)", PipeLatency(latency_count));

  std::printf("throughput, 1 KiB, 1 sender -> 3 receivers, %d messages:\n", throughput_count);
  std::printf("  %-28s %10.0f msg/s\n", "channel", ChannelThroughput(shm, throughput_count));
  std::printf("  %-28s %10.0f msg/s\n", "pipes (baseline)", PipeThroughput(throughput_count));
  return 0;
}
