#pragma once

// The installer's side of analytics: starting it (InitReporting), stopping it
// (ShutdownReporting), and the events of start-up and the front-ends, each one call for the code
// that wires it. Every function may be called from any thread once InitReporting has run; none
// blocks on the network or reports failure.

#include <map>
#include <string>

#include "report/lumora_client.h"

class GlobalConfig;

namespace report {

using lumora::ReportEvent;

// Builds the SDK settings (app key, TCP channel, debug mode from HKLM "DEV_enable_lumora_debug"
// REG_QWORD 1, database directory <app data>\db, storage on, stop wait 1000 ms), starts the SDK,
// hands it the common and lazily computed parameters, and starts the probe thread once.
// ProductPaths must be initialised.
void InitReporting();
// Stops the upload manager: waits up to its stop wait for pending uploads, keeps the rest on
// disk for the next run.
void ShutdownReporting();

// Debug mode as InitReporting reads it.
bool IsLumoraDebug();

// "env_status": the virtualization facts and the base board vendor. Blocks on the probes, so
// start-up runs it on a detached thread (StartEnvStatusThread).
void ReportEnvStatus();
// Second-level address translation (EPT/NPT) as the machine's processor facts tell it.
bool HasSecondLevelAddressTranslation();
void StartEnvStatusThread();

// --- events of the front-ends and self-update ---------------------------------------------

// "appid", "appt", "channel_id", "build_id", "installer_version", "from_source", "new_install",
// "exp_id" from the configuration.
std::map<std::string, std::string> CommonUiParams(const GlobalConfig& config);
// "installer_update" with "update_step" and "result", plus the common UI parameters.
void ReportInstallerUpdate(const GlobalConfig& config, int step, int result);
// "common_action" with "state" ("start" or "complete"), plus the common UI parameters.
void ReportCommonAction(const GlobalConfig& config, const std::string& state);
// "dt_error": page, card "installing_card", the current component, the result and detail codes,
// the error messages and the install duration, plus the common UI parameters.
void ReportError(const GlobalConfig& config);

// The parameter maps of the three events above (for tests and for callers that add keys).
std::map<std::string, std::string> InstallerUpdateParams(const GlobalConfig& config, int step,
                                                         int result);
std::map<std::string, std::string> ErrorParams(const GlobalConfig& config);

}  // namespace report
