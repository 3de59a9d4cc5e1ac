// HostSdk.exe: stands in for a host application that embeds the SDK (client type 20001) and so
// receives the installer's progress broadcast (IPC message 80001) once IPC exists. Command line:
//   HostSdk.exe [--product NAME]
// It journals its start and stays alive (3 s unless peers.json says otherwise); the broadcasts
// it receives will be journaled from the lingering loop.

#include "peer_common.h"

int main(int argc, char** argv) {
  return peers::RunStartedPeer("HostSdk.exe", 20001, argc, argv, {"product"}, 3000);
}
