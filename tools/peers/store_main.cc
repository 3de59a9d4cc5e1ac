// PelorinStore.exe stand-in. The installer starts it with "--from", "--pseudo-protocol" and
// "--silent" and later looks for it in the process list, so it journals what it got and stays
// alive for a while (3 s unless peers.json says otherwise). Its IPC side (client type 10001:
// receiving 10003, sending 50001 and 50002) joins the lingering time once IPC exists.

#include "peer_common.h"

int main(int argc, char** argv) {
  return peers::RunStartedPeer("PelorinStore.exe", 10001, argc, argv,
                               {"from", "pseudo-protocol", "silent"}, 3000);
}
