// HostSdk.exe: stands in for a host application that embeds the SDK (client type 20001, channel
// "PcqrvSdk") and so receives the installer's progress broadcast, message 80001. Command line:
//   HostSdk.exe [--product NAME] [--ipc-namespace global|local|both]
// It journals its start, then every 80001 it receives with the install-state record as "record"
// (peer_ipc.h describes the entries), and stays alive (3 s unless peers.json says otherwise).
// Listening in both namespaces by default, it journals each broadcast twice, once per namespace,
// which is how a test sees that the installer sent both.

#include "peer_common.h"
#include "peer_ipc.h"

namespace {

constexpr int32_t kMsgInstallState = 80001;

void Describe(const ipc::IpcPacket& packet, nlohmann::json* entry) {
  if (packet.msg_id != kMsgInstallState) return;
  const nlohmann::json& data = packet.data;
  if (data.is_object() && data.contains("pkgname") && data["pkgname"].is_string()) {
    (*entry)["record"] = data;
  } else {
    (*entry)["error"] = "not an install-state record";
  }
}

}  // namespace

int main(int argc, char** argv) {
  peers::IpcPeerSpec spec;
  spec.program = "HostSdk.exe";
  spec.client_type = 20001;
  spec.known_options = {"product"};
  spec.default_linger_ms = 3000;
  spec.describe = Describe;
  return peers::RunIpcPeer(spec, argc, argv);
}
