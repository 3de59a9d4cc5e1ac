// PelorinLauncher.exe stand-in: the target of the shortcuts ("--from", "--launch-proc-name") and
// of the URL protocol's open command (the whole pelorin:// link as its one argument). It only
// journals what it got; the installer relies on nothing more at install time.

#include "peer_common.h"

int main(int argc, char** argv) {
  return peers::RunStartedPeer("PelorinLauncher.exe", 0, argc, argv, {"from", "launch-proc-name"},
                               0);
}
