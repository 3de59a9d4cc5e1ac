#pragma once

// What the machine's graphics can do for the Android runtime: the OpenGL vendor, renderer and
// version of the default adapter, the highest core profile, a vendor class, and from the DirectX
// diagnostic report the main card's driver and the second card. Results are cached in the
// registry (HKLM, product key\Env\GraphicInfo\<executable> and ...\dxdiag.exe), so later runs and
// the product's other processes get them without probing again; the OpenGL probe runs at most
// once every seven days per executable (time in HKCU, product key\Duration,
// "FetchOpenglInfo<executable>").
//
// Threads: the probe thread calls FetchOpenglInfo; the diagnostic step runs on a thread the object
// owns; readers may call from any thread. `mutex_` guards the OpenGL and registry-backed fields,
// `pending_mutex_` the pending device list; `fetched_cv_` signals `fetched_`.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "env/graphics_rules.h"
#include "env/opengl_probe.h"

namespace env {

class GraphicInfoDetector {
 public:
  struct Options {
    std::function<std::optional<OpenGlFacts>()> prober = ProbeOpenGl;
    std::chrono::milliseconds diagnostic_delay = std::chrono::seconds(60);
  };

  // The process-wide detector, created on first use (never destroyed).
  static GraphicInfoDetector& Instance();

  // Loads every cached value from the registry. ProductPaths must be initialised.
  GraphicInfoDetector();
  explicit GraphicInfoDetector(Options options);
  ~GraphicInfoDetector();  // stops and waits for the diagnostic step
  GraphicInfoDetector(const GraphicInfoDetector&) = delete;
  GraphicInfoDetector& operator=(const GraphicInfoDetector&) = delete;

  // The probe step: the OpenGL probe when the last one is more than seven days old (or unknown),
  // the diagnostic step when the store needs it, then `fetched` for every waiter.
  void FetchOpenglInfo();
  // Blocks until FetchOpenglInfo has finished once.
  void WaitFetched();
  // The facts now: waits for a probe step under way, or runs one on this thread when none has
  // started (so a caller never waits for a probe thread that nobody started).
  void EnsureFetched();
  bool fetched() const;

  // Starts the diagnostic step on the object's thread, at most once per object: waits (up to a
  // minute, in one-second steps, ending early on Shutdown), runs "dxdiag /t <report>", reads the
  // report and matches its devices.
  void DelayGetSecondGraphicCardInfo();
  // Ends the diagnostic step's wait early.
  void Shutdown();
  // Waits until the diagnostic step (if started) has finished.
  void JoinDiagnostic();

  // Readers (Parts of the report parameters and the diagnosis report).
  std::string vendor() const;
  std::string renderer() const;
  std::string version() const;  // "0.0.0" until known
  std::string vendor_class() const;
  int major_version() const;
  int minor_version() const;
  std::string driver_version() const;
  std::string driver_date() const;
  std::string second_vendor() const;
  std::string second_renderer() const;
  std::string second_driver_version() const;
  std::string second_driver_date() const;
  int card_count() const;

  // The devices of a diagnostic report, matched now when the OpenGL vendor is known, else kept
  // until the OpenGL probe has run. Public for tests that feed a canned report.
  void TakeDisplayDevices(std::vector<DisplayDevice> devices);

 private:
  void LoadCached();
  void RunOpenGlProbe();
  void RunDiagnosticStep();
  void MatchPending();
  void Match(const std::vector<DisplayDevice>& devices);

  const Options options_;
  const std::string exe_name_;
  const std::string opengl_key_;  // ...\GraphicInfo\<executable>
  const std::string dxdiag_key_;  // ...\GraphicInfo\dxdiag.exe

  mutable std::mutex mutex_;  // guards the fields below
  int major_ = 0;
  int minor_ = 0;
  std::string vendor_;
  std::string renderer_;
  std::string version_ = "0.0.0";
  std::string vendor_class_;
  std::string driver_version_;
  std::string driver_date_;
  std::string second_vendor_;
  std::string second_renderer_;
  std::string second_driver_version_;
  std::string second_driver_date_;
  int card_count_ = 0;
  bool fetched_ = false;
  bool fetch_started_ = false;
  std::condition_variable fetched_cv_;

  std::mutex pending_mutex_;  // guards pending_
  std::optional<std::vector<DisplayDevice>> pending_;

  std::once_flag diagnostic_once_;
  std::once_flag match_once_;
  std::mutex stop_mutex_;  // guards stopping_
  bool stopping_ = false;
  std::condition_variable stop_cv_;
  std::thread diagnostic_thread_;
};

}  // namespace env
