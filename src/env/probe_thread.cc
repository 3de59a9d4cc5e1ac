/*
 * Runs the start-up probes once on a detached background thread and lets other code wait for them.
 * StartProbeThread marks the shared state as started before launching the thread. The thread sets
 * done and notifies when its steps finish, and WaitForProbeThread blocks on that state.
 */
#include "env/probe_thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "env/device_t36.h"
#include "env/graphic_info_detector.h"
#include "env/machine_probe.h"
#include "platform/current_machine.h"

namespace env {
namespace {

// Never destroyed: the detached thread may still signal while the process ends.
struct ProbeThreadState {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool started = false;
  bool done = false;
};
ProbeThreadState& State() {
  static auto* state = new ProbeThreadState();
  return *state;
}

}  // namespace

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
    {
      std::lock_guard lock(State().mutex);
      // Set before the thread exists, so a wait that follows StartProbeThread sees started and
      // really waits instead of returning true at once.
      State().started = true;
    }
    std::thread([] {
      std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                    std::chrono::milliseconds(500));
      RunProbeSteps(MachineProbe::Instance(), DeviceT36::Instance(),
                    GraphicInfoDetector::Instance());
      {
        std::lock_guard lock(State().mutex);
        State().done = true;
      }
      // Notified after the lock is released; waiters recheck done under the mutex, so a notify
      // that comes before any wait is not lost.
      State().done_cv.notify_all();
    }).detach();
  });
}

bool WaitForProbeThread(std::chrono::milliseconds timeout) {
  std::unique_lock lock(State().mutex);
  // wait_for returns the predicate's final value: false only when the timeout passes while the
  // thread has started but is not done.
  return State().done_cv.wait_for(lock, timeout, [] { return !State().started || State().done; });
}

}  // namespace env
