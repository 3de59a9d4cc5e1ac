// The program the contract tests start, on either host. Paths are Windows-form, written through
// the machine the process joins.
//   exit <code>                     exits with <code>
//   print <text>                    writes <text> to standard output, exits 0
//   sleep <ms>                      sleeps, exits 0
//   args <out-file> <args...>       writes {"argv": [...], "cwd": ...} to <out-file>
//   hold-mutex <name> <ready> <ms>  creates and owns the mutex, writes <ready> ("1" when it
//                                   already existed, else "0"), holds it <ms>, exits 0
//   send-packet <global|local> <channel> <text>
//                                   sends one packet (from 10008 to 10001, message 80001, data
//                                   <text>, this process's id) on the machine's channel; exits 0
//                                   once it was accepted, 5 when no receiver took it within 10 s

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ipc/channel.h"
#include "ipc/ipc_packet.h"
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
  if (mode == "send-packet" && args.size() > 4) {
    const auto ns = args[2] == "global" ? platform::Namespace::kGlobal : platform::Namespace::kLocal;
    ipc::IpcPacket packet;
    packet.from = 10008;
    packet.to = 10001;
    packet.msg_id = 80001;
    packet.data = args[4];
    packet.from_process_id = machine.CurrentProcessId();
    packet.to_process_id = 0;
    std::string error;
    auto channel = ipc::Channel::Open(ns, args[3], ipc::ChannelMode::kSender, &error);
    if (!channel) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 3;
    }
    return channel->Send(ipc::ToWire(packet), std::chrono::seconds(10)) == ipc::SendResult::kOk
               ? 0
               : 5;
  }
  return 4;
}
