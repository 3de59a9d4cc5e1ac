#pragma once

// The IPC side of the peer stand-ins that sit on a channel (the store, client type 10001, and the
// host SDK, client type 20001): receive what the installer sends them and journal it, and, for
// the store, send the installer a script of packets.
//
// Receiving. A peer receives on the channel named after its client type, by default in BOTH the
// Global and the Local namespace: the installer sends 10003 in Global only and 80001 in Global and
// then Local, and a stand-in must not miss a message because of the elevation the test machine
// happens to give it. Each message that passes the packet filters every endpoint applies (target
// client, target pid, self message) is journaled as
//   {"event":"ipc_received","program":…,"namespace":"Global","msg_id":N,"packet":{…}, …}
// plus what the program adds for its messages (the store: "content"; the SDK: "record"). A message
// that is not a packet or is filtered out is journaled as
//   {"event":"ipc_dropped","program":…,"namespace":…,"reason":"malformed"|<filter reason>,
//    "bytes":N}
// Once the receiving channels are open the peer journals
//   {"event":"ipc_receiving","program":…,"channels":["Global\\AppStore","Local\\AppStore"]}
// so that a test knows when it may send.
//
// Sending (the store only). A script is a JSON array of steps, run in order on the main thread
// after receiving has started:
//   [{"delay_ms": 200, "msg_id": 50001,
//     "data": {"state": "app_downloading", "progress": "0.5", "is_installing_engine": false}},
//    {"delay_ms": 100, "msg_id": 50002, "data": {"code": 1}, "namespace": "local"}]
// "delay_ms" (optional, ≥ 0, default 0) is waited before the step; "msg_id" (required, integer)
// and "data" (required, any JSON, sent exactly as given, so malformed payloads can be scripted)
// make the packet; "namespace" (optional: "global", "local" or "both", default "both") says where
// it goes. Each packet is addressed to the installer (client type 10008) with to_process_id 0 and
// handle_self_ipc false; "both" sends Global first, then Local, as a sender does that cannot know
// the receiver's elevation. Every send is journaled as
//   {"event":"ipc_sent","program":…,"namespace":"Global","msg_id":N,"ok":bool,"packet":{…}}
// A script that does not read is journaled as {"event":"ipc_script_error","error":…} and nothing
// of it is sent.
//
// Where a peer takes its options from (the command line wins over peers.json):
//   --ipc-namespace global|local|both     peers.json "ipc_namespace"   receiving namespaces
//   --ipc-script FILE (host path, JSON)    peers.json "ipc_script": [steps]   (store only)
// The installer starts the store with its own options only, so an end-to-end test scripts the
// store through peers.json.
//
// The peer's life: journal start, open receivers, run the script, stay alive until linger_ms
// after the start (not less than the script takes), close receivers, journal exit. SIGTERM or
// SIGINT cuts it short the same orderly way (the exit entry then carries "signal"), so that a
// stopped peer leaves no channel behind.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ipc/ipc_packet.h"

namespace peers {

struct IpcNamespaces {
  bool global = true;
  bool local = true;
};
// "global", "local" or "both"; false for anything else.
bool ParseIpcNamespaces(const std::string& text, IpcNamespaces* out);

struct ScriptStep {
  int64_t delay_ms = 0;
  int32_t msg_id = 0;
  nlohmann::json data;
  IpcNamespaces ns;
};
// Reads a script (format above). False and *error (the first fault, naming the step) when the
// script is not an array of well-formed steps; *steps is then unspecified.
bool ParseScript(const nlohmann::json& script, std::vector<ScriptStep>* steps, std::string* error);

struct IpcPeerSpec {
  std::string program;  // "PelorinStore.exe"
  int32_t client_type = 0;
  std::vector<std::string> known_options;  // the program's own; the ipc options are added
  int64_t default_linger_ms = 0;
  bool scriptable = false;  // accepts a script of packets to send
  // Adds the program's own members to the journal entry of a received packet. May be empty.
  std::function<void(const ipc::IpcPacket& packet, nlohmann::json* entry)> describe;
};

// Runs the peer's whole life (see above) and returns its exit code.
int RunIpcPeer(const IpcPeerSpec& spec, int argc, char** argv);

}  // namespace peers
