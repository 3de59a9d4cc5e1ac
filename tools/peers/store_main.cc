// PelorinStore.exe stand-in (client type 10001, channel "AppStore"). The installer starts it with
// "--from", "--pseudo-protocol" and "--silent" and later looks for it in the process list; when it
// already runs, the installer hands it the pseudo-protocol as message 10003 instead. So it journals
// its start, journals every 10003 it receives with the packet's "content", can send the installer
// the packets of a script (50001 "InstallerAppInstallState", 50002 InstallCtrl; peer_ipc.h gives
// the format and options) and stays alive for a while (3 s unless peers.json says otherwise).

#include "peer_common.h"
#include "peer_ipc.h"

namespace {

constexpr int32_t kMsgProtocol = 10003;

void Describe(const ipc::IpcPacket& packet, nlohmann::json* entry) {
  if (packet.msg_id != kMsgProtocol) return;
  const nlohmann::json& data = packet.data;
  auto content = data.is_object() ? data.find("content") : data.end();
  if (content != data.end() && content->is_string()) {
    (*entry)["content"] = *content;
  } else {
    (*entry)["error"] = "no \"content\" text";
  }
}

}  // namespace

int main(int argc, char** argv) {
  peers::IpcPeerSpec spec;
  spec.program = "PelorinStore.exe";
  spec.client_type = 10001;
  spec.known_options = {"from", "pseudo-protocol", "silent"};
  spec.default_linger_ms = 3000;
  spec.scriptable = true;
  spec.describe = Describe;
  return peers::RunIpcPeer(spec, argc, argv);
}
