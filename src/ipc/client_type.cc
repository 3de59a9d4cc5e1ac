/*
 * Maps each listed client-type code to its kind's name with one switch and no shared state; the
 * IPC manager passes that name to Channel::Open as the channel name.
 */
#include "ipc/client_type.h"

namespace ipc {

const char* ClientTypeName(int32_t client_type) {
  switch (client_type) {
    case kClientAppStore:
      return "AppStore";
    case kClientEmulator:
      return "Emulator";
    case kClientService:
      return "Service";
    case kClientUpdate:
      return "Update";
    case kClientUninstall:
      return "Uninstall";
    case kClientAssistant:
      return "Assistant";
    case kClientInstaller:
      return "Installer";
    case kClientLauncher:
      return "Launcher";
    case kClientPcqrvSdk:
      return "PcqrvSdk";
    case kClientPcqrvAssistant:
      return "PcqrvAssistant";
    case kClientQrvpcgameSdk:
      return "QrvpcgameSdk";
    case kClientTavroAppstore:
      return "TavroAppstore";
    case kClientPloenSdk:
      return "PloenSdk";
    case kClientBrenloSdk:
      return "BrenloSdk";
    case kClientNetbar:
      return "Netbar";
    // Codes with no case land here, including 0 and 10007; StartReceiving compares against this
    // exact text to skip receiving.
    default:
      return "UNKNOWN";
  }
}

}  // namespace ipc
