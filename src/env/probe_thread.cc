#include "env/probe_thread.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "env/device_t36.h"
#include "env/graphic_info_detector.h"
#include "env/machine_probe.h"
#include "platform/current_machine.h"

namespace env {

void RunProbeSteps(MachineProbe& probe, DeviceT36& t36, GraphicInfoDetector& graphics) {
  t36.GetDeviceT36();
  std::optional<NtVersion> version = ReadNtVersion(platform::Current().Facts());
  // Windows 7 has no hypervisor worth recording.
  if (!version || !(version->major == 6 && version->minor == 1)) {
    probe.WriteVirtualizationRecord();
  }
  graphics.FetchOpenglInfo();
}

void StartProbeThread() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                    std::chrono::milliseconds(500));
      RunProbeSteps(MachineProbe::Instance(), DeviceT36::Instance(),
                    GraphicInfoDetector::Instance());
    }).detach();
  });
}

}  // namespace env
