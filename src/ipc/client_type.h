#pragma once

// The product family's process kinds. Every kind receives on the channel named after it, so the
// name table below is also the table of channel names.

#include <cstdint>

namespace ipc {

enum ClientType : int32_t {
  kClientUnknown = 0,
  kClientAppStore = 10001,
  kClientEmulator = 10002,
  kClientService = 10003,
  kClientUpdate = 10004,
  kClientUninstall = 10005,
  kClientAssistant = 10006,
  kClientInstaller = 10008,
  kClientLauncher = 10009,
  kClientPcqrvSdk = 20001,
  kClientPcqrvAssistant = 20002,
  kClientQrvpcgameSdk = 30001,
  kClientTavroAppstore = 40001,
  kClientPloenSdk = 50001,
  kClientBrenloSdk = 60001,
  kClientNetbar = 70001,
};

// The kind's name ("Installer" for 10008); "UNKNOWN" for 0, 10007 and every code not listed.
const char* ClientTypeName(int32_t client_type);

}  // namespace ipc
