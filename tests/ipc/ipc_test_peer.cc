// A small program that the IPC tests start as another process. Every mode prints "ready" once it
// receives (or is about to send), then one line per event, and flushes each line.
//
//   ipc_test_peer recv SHM COUNT         receive COUNT messages on a raw channel, print each
//   ipc_test_peer send SHM ID COUNT      send "ID:0" .. "ID:COUNT-1" (each waits up to 5 s)
//   ipc_test_peer hold SHM               receive on a raw channel but never read
//   ipc_test_peer lock SHM               take the channel's lock and never give it back
//   ipc_test_peer recv-ns NS NAME COUNT  as recv, on the machine's channel (NS: global|local)
//   ipc_test_peer send-ns NS NAME TEXT   send one message on the machine's channel, print result
//   ipc_test_peer client TYPE MSG COUNT  an IpcManager of client type TYPE; prints the data of the
//                                        first COUNT packets with message id MSG that reach it
//   ipc_test_peer squat NS NAME UID MODE receive on the machine's channel as user UID (root only)
//                                        with the segment's mode set to MODE (octal); never read

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "ipc/channel.h"
#include "ipc/channel_segment.h"
#include "ipc/ipc_manager.h"
#include "platform/current_machine.h"

namespace {

using std::chrono::milliseconds;

void Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

platform::Namespace ParseNs(const std::string& text) {
  return text == "global" ? platform::Namespace::kGlobal : platform::Namespace::kLocal;
}

bool OpenMachine() {
  std::string error;
  if (!platform::OpenCurrentFromEnvironment(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  return true;
}

int ReceiveLoop(ipc::Channel& channel, int count) {
  Print("ready");
  std::string message;
  for (int i = 0; i < count; ++i) {
    if (!channel.Receive(&message, milliseconds(10000))) return 1;
    Print(message);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  std::string error;
  if (mode == "recv" && argc == 4) {
    auto channel = ipc::Channel::OpenShm(argv[2], ipc::ChannelMode::kReceiver, &error);
    if (!channel) return 3;
    return ReceiveLoop(*channel, std::atoi(argv[3]));
  }
  if (mode == "send" && argc == 5) {
    auto channel = ipc::Channel::OpenShm(argv[2], ipc::ChannelMode::kSender, &error);
    if (!channel) return 3;
    Print("ready");
    for (int i = 0, n = std::atoi(argv[4]); i < n; ++i) {
      std::string text = std::string(argv[3]) + ":" + std::to_string(i);
      if (channel->Send(text, milliseconds(5000)) != ipc::SendResult::kOk) return 1;
    }
    return 0;
  }
  if (mode == "hold" && argc == 3) {
    auto channel = ipc::Channel::OpenShm(argv[2], ipc::ChannelMode::kReceiver, &error);
    if (!channel) return 3;
    Print("ready");
    for (;;) pause();
  }
  if (mode == "lock" && argc == 3) {
    // Keeps the segment open through a channel, then takes its mutex behind the kit's back, as a
    // process does that dies inside a send.
    auto channel = ipc::Channel::OpenShm(argv[2], ipc::ChannelMode::kSender, &error);
    if (!channel) return 3;
    platform::WinError code;
    auto memory =
        platform::OpenSharedMemoryObject(argv[2], ipc::kSegmentBytes, nullptr, &code, &error);
    if (!memory) return 3;
    auto* segment = reinterpret_cast<ipc::ChannelSegment*>(memory->base());
    if (memory->LockMutex(&segment->mutex, std::chrono::steady_clock::time_point::max()) !=
        platform::SharedLock::kLocked) {
      return 3;
    }
    Print("locked");
    for (;;) pause();
  }
  if (mode == "recv-ns" && argc == 5) {
    if (!OpenMachine()) return 3;
    auto channel = ipc::Channel::Open(ParseNs(argv[2]), argv[3], ipc::ChannelMode::kReceiver);
    if (!channel) return 3;
    return ReceiveLoop(*channel, std::atoi(argv[4]));
  }
  if (mode == "send-ns" && argc == 5) {
    if (!OpenMachine()) return 3;
    auto channel = ipc::Channel::Open(ParseNs(argv[2]), argv[3], ipc::ChannelMode::kSender);
    if (!channel) return 3;
    Print(ipc::SendResultText(channel->Send(argv[4], milliseconds(0))));
    return 0;
  }
  if (mode == "squat" && argc == 6) {
    // What another local user could do: make the segment first, then wait for our messages. The
    // name comes from the machine before the switch; the other user cannot read the machine.
    if (!OpenMachine()) return 3;
    const std::string object = platform::Current().SharedMemoryName(ParseNs(argv[2]), argv[3]);
    const uid_t uid = static_cast<uid_t>(std::atoi(argv[4]));
    if (uid != geteuid() && (setgid(uid) != 0 || setuid(uid) != 0)) return 4;
    auto channel = ipc::Channel::OpenShm(object, ipc::ChannelMode::kReceiver, &error);
    int fd = shm_open(object.c_str(), O_RDWR, 0);
    if (!channel || fd < 0 || fchmod(fd, static_cast<mode_t>(std::strtol(argv[5], nullptr, 8)))) {
      return 3;
    }
    Print("ready");
    for (;;) pause();
  }
  if (mode == "client" && argc == 5) {
    if (!OpenMachine()) return 3;
    const int count = std::atoi(argv[4]);
    std::mutex mutex;
    std::condition_variable changed;
    int seen = 0;
    ipc::IpcManager manager;
    manager.Start(std::atoi(argv[2]));
    manager.RegisterHandler(std::atoi(argv[3]), [&](ipc::IpcPacketPtr packet) {
      std::lock_guard<std::mutex> lock(mutex);
      if (seen < count) Print(packet->data.dump());
      ++seen;
      changed.notify_all();
      return true;
    });
    if (!manager.StartReceiving()) return 3;
    Print("ready");
    std::unique_lock<std::mutex> lock(mutex);
    bool all = changed.wait_for(lock, std::chrono::seconds(20), [&] { return seen >= count; });
    return all ? 0 : 1;
  }
  return 2;
}
