// Uninstall.exe stand-in: named by the uninstall entry; journals how it was started.

#include "peer_common.h"

int main(int argc, char** argv) {
  return peers::RunStartedPeer("Uninstall.exe", 0, argc, argv, {}, 0);
}
