#include "peer_ipc.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "ipc/channel.h"
#include "ipc/client_type.h"
#include "ipc/ipc_manager.h"
#include "peer_common.h"
#include "peer_host.h"
#include "platform/current_machine.h"

namespace peers {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long one receive waits before it looks at the stop flag again; Interrupt() wakes it sooner.
constexpr std::chrono::milliseconds kReceiveWait{500};

const char* NamespaceText(platform::Namespace ns) {
  return ns == platform::Namespace::kGlobal ? "Global" : "Local";
}

std::vector<platform::Namespace> NamespaceList(const IpcNamespaces& ns) {
  std::vector<platform::Namespace> list;
  if (ns.global) list.push_back(platform::Namespace::kGlobal);
  if (ns.local) list.push_back(platform::Namespace::kLocal);
  return list;
}

// One receiving channel and the thread that drains it.
struct Receiver {
  platform::Namespace ns;
  std::unique_ptr<ipc::Channel> channel;
  std::atomic<bool> stop{false};
  std::thread thread;
};

void ReceiveLoop(const IpcPeerSpec& spec, uint64_t self_pid, Receiver* receiver) {
  std::string message;
  while (!receiver->stop.load()) {
    const auto began = Clock::now();
    if (!receiver->channel->Receive(&message, kReceiveWait)) {
      // Only a broken channel (or a stop) answers at once without a message; do not spin on it.
      if (Clock::now() - began < std::chrono::milliseconds(1) && !receiver->stop.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    const char* ns = NamespaceText(receiver->ns);
    std::optional<ipc::IpcPacket> packet = ipc::FromWire(message);
    if (!packet) {
      Journal({{"event", "ipc_dropped"},
               {"program", spec.program},
               {"namespace", ns},
               {"reason", "malformed"},
               {"bytes", message.size()}});
      continue;
    }
    if (auto reason = ipc::Filtered(*packet, spec.client_type, self_pid)) {
      Journal({{"event", "ipc_dropped"},
               {"program", spec.program},
               {"namespace", ns},
               {"reason", *reason},
               {"bytes", message.size()}});
      continue;
    }
    json entry = {{"event", "ipc_received"},
                  {"program", spec.program},
                  {"namespace", ns},
                  {"msg_id", packet->msg_id},
                  {"packet", ipc::ToJson(*packet)}};
    if (spec.describe) spec.describe(*packet, &entry);
    Journal(std::move(entry));
  }
}

// Reads the script named on the command line or given in peers.json. nullopt when there is none;
// an empty list (and a journal line) when there is one that does not read.
std::optional<std::vector<ScriptStep>> LoadScript(const IpcPeerSpec& spec, const OptionLine& line,
                                                  const json& settings) {
  json script;
  std::string error;
  auto it = line.options.find("ipc-script");
  if (it != line.options.end()) {
    std::ifstream in(it->second, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) {
      error = "cannot read " + it->second;
    } else {
      script = json::parse(text.str(), nullptr, false);
      if (script.is_discarded()) error = it->second + " is not JSON";
    }
  } else if (settings.contains("ipc_script")) {
    script = settings["ipc_script"];
  } else {
    return std::nullopt;
  }
  std::vector<ScriptStep> steps;
  if (error.empty() && ParseScript(script, &steps, &error)) return steps;
  Journal({{"event", "ipc_script_error"}, {"program", spec.program}, {"error", error}});
  return std::vector<ScriptStep>{};
}

// False when a stop signal ended the script early.
bool RunScript(const IpcPeerSpec& spec, ipc::IpcManager& manager,
               const std::vector<ScriptStep>& steps, int* signal_number) {
  for (const ScriptStep& step : steps) {
    if (step.delay_ms > 0 &&
        WaitForStop(Clock::now() + std::chrono::milliseconds(step.delay_ms), signal_number)) {
      return false;
    }
    for (platform::Namespace ns : NamespaceList(step.ns)) {
      // A fresh packet per namespace, as a sender trying both would build: the receiver that gets
      // both copies can tell them apart by unique_id.
      ipc::IpcPacketPtr packet =
          manager.MakePacket(ipc::kClientInstaller, step.msg_id, step.data, false);
      const bool ok = manager.Send(packet, ns == platform::Namespace::kGlobal);
      Journal({{"event", "ipc_sent"},
               {"program", spec.program},
               {"namespace", NamespaceText(ns)},
               {"msg_id", step.msg_id},
               {"ok", ok},
               {"packet", ipc::ToJson(*packet)}});
    }
  }
  return true;
}

// The program's entry of peers.json merged over "*", for the ipc members.
json IpcSettings(const std::string& program) {
  json merged = json::object();
  std::ifstream in(MachineRoot() + "/peers.json");
  if (!in) return merged;
  std::stringstream text;
  text << in.rdbuf();
  json all = json::parse(text.str(), nullptr, false);
  if (!all.is_object()) return merged;
  for (const std::string& key : {std::string("*"), program}) {
    auto it = all.find(key);
    if (it == all.end() || !it->is_object()) continue;
    for (const char* member : {"ipc_script", "ipc_namespace"}) {
      if (it->contains(member)) merged[member] = (*it)[member];
    }
  }
  return merged;
}

}  // namespace

bool ParseIpcNamespaces(const std::string& text, IpcNamespaces* out) {
  if (text == "global") {
    *out = {true, false};
  } else if (text == "local") {
    *out = {false, true};
  } else if (text == "both") {
    *out = {true, true};
  } else {
    return false;
  }
  return true;
}

bool ParseScript(const json& script, std::vector<ScriptStep>* steps, std::string* error) {
  if (!script.is_array()) {
    *error = "the script is not a JSON array";
    return false;
  }
  steps->clear();
  for (size_t i = 0; i < script.size(); ++i) {
    const json& s = script[i];
    const std::string where = "step " + std::to_string(i) + ": ";
    if (!s.is_object()) {
      *error = where + "not an object";
      return false;
    }
    ScriptStep step;
    for (const auto& [key, value] : s.items()) {
      if (key == "delay_ms") {
        if (!value.is_number_integer() || value.get<int64_t>() < 0) {
          *error = where + "\"delay_ms\" is not a non-negative integer";
          return false;
        }
        step.delay_ms = value.get<int64_t>();
      } else if (key == "msg_id") {
        if (!value.is_number_integer() || value.get<int64_t>() < INT32_MIN ||
            value.get<int64_t>() > INT32_MAX) {
          *error = where + "\"msg_id\" is not a 32-bit integer";
          return false;
        }
        step.msg_id = value.get<int32_t>();
      } else if (key == "data") {
        step.data = value;
      } else if (key == "namespace") {
        if (!value.is_string() || !ParseIpcNamespaces(value.get<std::string>(), &step.ns)) {
          *error = where + "\"namespace\" is not \"global\", \"local\" or \"both\"";
          return false;
        }
      } else {
        // A misspelt member would otherwise silently send something else than meant.
        *error = where + "unknown member \"" + key + "\"";
        return false;
      }
    }
    if (!s.contains("msg_id") || !s.contains("data")) {
      *error = where + "needs \"msg_id\" and \"data\"";
      return false;
    }
    steps->push_back(std::move(step));
  }
  return true;
}

int RunIpcPeer(const IpcPeerSpec& spec, int argc, char** argv) {
  const auto started = Clock::now();
  // SIGTERM and SIGINT end the peer the orderly way (receivers closed, exit journaled), so that a
  // stopped peer does not leave its channel segments behind. Blocked before any thread starts, so
  // that only the main thread's wait takes them.
  BlockStopRequests();
  int signal_number = 0;
  bool stopped = false;
  std::vector<std::string> known = spec.known_options;
  known.push_back("ipc-namespace");
  if (spec.scriptable) known.push_back("ipc-script");
  OptionLine line = ReadOptionLine(argc, argv, known);
  // Opening the machine creates its root on first use, and the journal lives there.
  std::string error;
  const bool have_machine = platform::HasCurrent() || platform::OpenCurrentFromEnvironment(&error);
  json start = StartEntry(spec.program, line);
  start["client_type"] = spec.client_type;
  Journal(start);

  const Settings settings = SettingsFor(spec.program, spec.default_linger_ms);
  const json ipc_settings = IpcSettings(spec.program);

  auto fail = [&](const std::string& error) {
    Journal({{"event", "ipc_error"}, {"program", spec.program}, {"error", error}});
  };

  IpcNamespaces namespaces;
  if (auto it = line.options.find("ipc-namespace"); it != line.options.end()) {
    if (!ParseIpcNamespaces(it->second, &namespaces)) fail("bad --ipc-namespace " + it->second);
  } else if (ipc_settings.contains("ipc_namespace")) {
    const json& value = ipc_settings["ipc_namespace"];
    if (!value.is_string() || !ParseIpcNamespaces(value.get<std::string>(), &namespaces)) {
      fail("bad \"ipc_namespace\" in peers.json");
    }
  }

  if (!have_machine) fail("no machine: " + error);

  // Sends only: the receivers below are the peer's own, so that it can listen in both namespaces
  // whatever its elevation.
  ipc::IpcManager manager;
  std::vector<std::unique_ptr<Receiver>> receivers;
  if (have_machine) {
    manager.Start(spec.client_type);
    const uint64_t self_pid = platform::Current().CurrentProcessId();
    json channels = json::array();
    for (platform::Namespace ns : NamespaceList(namespaces)) {
      auto receiver = std::make_unique<Receiver>();
      receiver->ns = ns;
      std::string open_error;
      receiver->channel = ipc::Channel::Open(ns, ipc::ClientTypeName(spec.client_type),
                                             ipc::ChannelMode::kReceiver, &open_error);
      if (!receiver->channel) {
        fail(std::string("cannot receive in ") + NamespaceText(ns) + ": " + open_error);
        continue;
      }
      receiver->thread = std::thread(ReceiveLoop, std::cref(spec), self_pid, receiver.get());
      channels.push_back(std::string(NamespaceText(ns)) + "\\" +
                         ipc::ClientTypeName(spec.client_type));
      receivers.push_back(std::move(receiver));
    }
    Journal({{"event", "ipc_receiving"}, {"program", spec.program}, {"channels", channels}});

    if (spec.scriptable) {
      if (auto steps = LoadScript(spec, line, ipc_settings)) {
        stopped = !RunScript(spec, manager, *steps, &signal_number);
      }
    }
  }

  if (!stopped) {
    WaitForStop(started + std::chrono::milliseconds(settings.linger_ms), &signal_number);
  }

  for (auto& receiver : receivers) {
    receiver->stop.store(true);
    receiver->channel->Interrupt();
  }
  for (auto& receiver : receivers) receiver->thread.join();
  receivers.clear();
  manager.Shutdown(std::chrono::milliseconds(0));
  json exit = {{"event", "exit"}, {"program", spec.program}, {"exit_code", settings.exit_code}};
  if (signal_number != 0) exit["signal"] = signal_number;
  Journal(std::move(exit));
  return settings.exit_code;
}

}  // namespace peers
