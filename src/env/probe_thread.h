#pragma once

// The background probes of start-up: the device identifier of the maker's library, the
// virtualization record and the graphics probe, run once per process on a detached thread that
// the analytics start launches.

#include <chrono>

namespace env {

class MachineProbe;
class DeviceT36;
class GraphicInfoDetector;

// Starts the probe thread once per process (later calls do nothing). It waits until 500 ms after
// it started, then runs RunProbeSteps over the process-wide probes.
void StartProbeThread();

// Waits up to `timeout` for the probe thread to finish its steps; true at once when it never
// started. The thread writes its records under the product key, so a failed install waits for it
// before deleting that key, or the key would come back after the clean-up.
bool WaitForProbeThread(std::chrono::milliseconds timeout);

// The thread's work, on the calling thread: the identifier, then the virtualization record unless
// the system is NT 6.1 (written when the version cannot be read), then the graphics probe.
void RunProbeSteps(MachineProbe& probe, DeviceT36& t36, GraphicInfoDetector& graphics);

}  // namespace env
