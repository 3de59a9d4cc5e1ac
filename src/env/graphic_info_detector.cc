/*
 * Collects OpenGL and DirectX-diagnostic facts about the graphics hardware and keeps them in the
 * registry between runs. The constructor loads the cached values. FetchOpenglInfo, run by a probe
 * thread or by EnsureFetched, refreshes the values when the last probe is over a week old, may
 * start the delayed diagnostic thread, and then wakes waiters. The diagnostic thread runs dxdiag,
 * parses its report and hands the devices to TakeDisplayDevices, which matches them at once or
 * parks them until RunOpenGlProbe has set a vendor. Locks are taken in the order pending_mutex_,
 * then mutex_, never the reverse.
 */
#include "env/graphic_info_detector.h"

#include "common/product_paths.h"
#include "common/registry.h"
#include "env/hidden_command.h"
#include "env/machine_probe.h"
#include "platform/current_machine.h"
#include "platform/text.h"

namespace env {
namespace {

constexpr int64_t kProbeInterval = 604800000;  // seven days in milliseconds

using platform::Hive;

std::string ReadString(const std::string& key, const char* name) {
  return registry::ReadText(Hive::kLocalMachine, key, name, "");
}

int ReadInt(const std::string& key, const char* name, int fallback) {
  auto value = registry::ReadQword(Hive::kLocalMachine, key, name);
  // The stored 64-bit value keeps only its low 32 bits, read as signed, so 0xFFFFFFFF becomes -1;
  // an absent value gives the fallback.
  return value ? static_cast<int>(static_cast<int32_t>(*value)) : fallback;
}

// Uses wall-clock time because the value is compared with a timestamp saved by an earlier run; a
// clock set back makes the difference negative, which counts as recent.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string DurationKey() { return ProductPaths::Instance().ProductKey() + "\\Duration"; }

std::string GraphicInfoKey() {
  // Ends in a backslash, so the executable's name or "dxdiag.exe" can be appended directly.
  return ProductPaths::Instance().ProductKey() + "\\Env\\GraphicInfo\\";
}

// Drops a trailing ".exe" written in any case and keeps the rest as given: "App.EXE" becomes
// "App", and "App" stays "App".
std::string WithoutExe(const std::string& name) {
  std::string lower = platform::ToLowerAscii(name);
  if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".exe") == 0) {
    return name.substr(0, name.size() - 4);
  }
  return name;
}

}  // namespace

GraphicInfoDetector& GraphicInfoDetector::Instance() {
  static GraphicInfoDetector* instance = new GraphicInfoDetector();
  return *instance;
}

GraphicInfoDetector::GraphicInfoDetector() : GraphicInfoDetector(Options()) {}

// exe_name_ is declared before both keys, so it is already set when they are built from it.
GraphicInfoDetector::GraphicInfoDetector(Options options)
    : options_(std::move(options)),
      exe_name_(ExecutableFileName()),
      opengl_key_(GraphicInfoKey() + exe_name_),
      dxdiag_key_(GraphicInfoKey() + "dxdiag.exe") {
  LoadCached();
}

GraphicInfoDetector::~GraphicInfoDetector() {
  // Shutdown comes first, so a diagnostic thread still in its delay wakes now instead of holding
  // up the join for the whole delay.
  Shutdown();
  JoinDiagnostic();
}

void GraphicInfoDetector::LoadCached() {
  std::lock_guard<std::mutex> lock(mutex_);
  major_ = ReadInt(opengl_key_, "OpenglMajorVersion", 0);
  minor_ = ReadInt(opengl_key_, "OpenglMinorVersion", 0);
  vendor_ = ReadString(opengl_key_, "OpenglVendor");
  renderer_ = ReadString(opengl_key_, "OpenglRenderer");
  version_ = registry::ReadText(Hive::kLocalMachine, opengl_key_, "OpenglVersion", "0.0.0");
  vendor_class_ = VendorClass(vendor_, renderer_);
  driver_version_ = ReadString(dxdiag_key_, "OpenglDriverVersion");
  driver_date_ = ReadString(dxdiag_key_, "OpenglDriverPublishDate");
  second_vendor_ = ReadString(dxdiag_key_, "SecondGCVendor");
  second_renderer_ = ReadString(dxdiag_key_, "SecondGCRenderer");
  second_driver_version_ = ReadString(dxdiag_key_, "SecondGCDriverVersion");
  second_driver_date_ = ReadString(dxdiag_key_, "SecondGCDriverPublishDate");
  card_count_ = ReadInt(dxdiag_key_, "GraphicCardCount", 0);
}

void GraphicInfoDetector::FetchOpenglInfo() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Marked before the slow work, so an EnsureFetched arriving meanwhile waits for this run
    // rather than starting its own.
    fetch_started_ = true;
  }
  std::string time_name = "FetchOpenglInfo" + exe_name_;
  auto last = registry::ReadQword(Hive::kCurrentUser, DurationKey(), time_name);
  int64_t now = NowMs();
  // The probe runs when no time is saved or the saved time is more than the interval old: one
  // saved 604800001 ms ago runs again, and one saved exactly 604800000 ms ago does not.
  if (!last || now - static_cast<int64_t>(*last) > kProbeInterval) {
    RunOpenGlProbe();
    // The time is saved even when the probe found no context, so a failed probe is not retried
    // until the interval has passed.
    registry::WriteNumber(Hive::kCurrentUser, DurationKey(), time_name, static_cast<uint64_t>(now));
    if (IsStoreProcess()) DelayGetSecondGraphicCardInfo();
  } else {
    bool needs_cards = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      needs_cards = !renderer_.empty() && second_renderer_.empty();
    }
    // Cached facts with a renderer but no second card, and no card count in HKLM from an earlier
    // match, mean the diagnostic step has not yet filled them.
    if (needs_cards && IsStoreProcess() &&
        !registry::ReadQword(Hive::kLocalMachine, dxdiag_key_, "GraphicCardCount")) {
      DelayGetSecondGraphicCardInfo();
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set once a diagnostic thread has been started, not when it finishes, so waiters get the
    // OpenGL facts without the second card.
    fetched_ = true;
  }
  fetched_cv_.notify_all();
}

void GraphicInfoDetector::RunOpenGlProbe() {
  std::optional<OpenGlFacts> facts = options_.prober();
  if (!facts) return;  // no context: the cached values stay
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The versions change together or not at all: a probe that reports only one keeps the cached
    // pair, which is still written back below.
    if (facts->core_major && facts->core_minor) {
      major_ = *facts->core_major;
      minor_ = *facts->core_minor;
    }
    vendor_ = facts->vendor;
    renderer_ = facts->renderer;
    vendor_class_ = VendorClass(vendor_, renderer_);
    version_ = CutVersion(facts->version);
    registry::WriteNumber(Hive::kLocalMachine, opengl_key_, "OpenglMajorVersion",
                          static_cast<uint64_t>(major_));
    registry::WriteNumber(Hive::kLocalMachine, opengl_key_, "OpenglMinorVersion",
                          static_cast<uint64_t>(minor_));
    registry::WriteText(Hive::kLocalMachine, opengl_key_, "OpenglVendor", vendor_);
    registry::WriteText(Hive::kLocalMachine, opengl_key_, "OpenglRenderer", renderer_);
    registry::WriteText(Hive::kLocalMachine, opengl_key_, "OpenglVersion", version_);
  }
  // Called after mutex_ is released because Match locks mutex_ itself; the new vendor is already
  // set, so parked devices are matched against it.
  MatchPending();
}

void GraphicInfoDetector::WaitFetched() {
  std::unique_lock<std::mutex> lock(mutex_);
  fetched_cv_.wait(lock, [this] { return fetched_; });
}

void GraphicInfoDetector::EnsureFetched() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (fetch_started_) {
      fetched_cv_.wait(lock, [this] { return fetched_; });
      return;
    }
  }
  FetchOpenglInfo();
}

bool GraphicInfoDetector::fetched() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fetched_;
}

void GraphicInfoDetector::DelayGetSecondGraphicCardInfo() {
  std::call_once(diagnostic_once_, [this] {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    // Stored under stop_mutex_, so JoinDiagnostic, which swaps the thread out under the same lock,
    // sees either no thread or the started one.
    diagnostic_thread_ = std::thread([this] { RunDiagnosticStep(); });
  });
}

void GraphicInfoDetector::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
}

void GraphicInfoDetector::JoinDiagnostic() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    thread.swap(diagnostic_thread_);
  }
  // Joined outside the lock because the thread itself takes stop_mutex_ while waiting; a second
  // call finds an empty thread and returns.
  if (thread.joinable()) thread.join();
}

void GraphicInfoDetector::RunDiagnosticStep() {
  // Up to a minute, in one-second steps, so that the report never competes with start-up.
  auto deadline = std::chrono::steady_clock::now() + options_.diagnostic_delay;
  {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    // The time is rechecked after every wake, so spurious or early wake-ups only shorten a step,
    // and a delay of zero skips the wait entirely.
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
      auto step = std::min<std::chrono::steady_clock::duration>(
          std::chrono::seconds(1), deadline - std::chrono::steady_clock::now());
      stop_cv_.wait_for(lock, step);
    }
    // Once the wait is over, Shutdown no longer stops the step, and the destructor then waits for
    // dxdiag to finish.
    if (stopping_) return;
  }
  platform::Machine& machine = platform::Current();
  std::optional<std::string> dxdiag = FindMachineProgram("dxdiag");
  if (!dxdiag) return;
  std::string report = ProductPaths::Instance().TempDir(TempKind::kRoot) + "\\" +
                       WithoutExe(exe_name_) + "_dxdiag.log";
  platform::StartOptions start;
  start.file = *dxdiag;
  // Quoted: the report lies under the user's profile, and a user name may hold spaces. A Windows
  // path cannot hold a quote, so the quotes need no escape.
  start.parameters = "/t \"" + report + "\"";
  start.wait = true;
  uint32_t exit_code = 0;
  // The exit code is not checked; whether the report can be read decides what follows.
  if (machine.StartProcess(start, &exit_code) != platform::kErrorSuccess) return;
  std::string text;
  if (machine.ReadFile(report, &text) != platform::kErrorSuccess) return;
  if (!platform::IsWellFormedUtf8(text)) {
    // Text that is not valid UTF-8 is taken to be in the machine's ANSI code page.
    text = platform::AnsiToUtf8(text, machine.Facts().ansi_code_page);
  }
  TakeDisplayDevices(ParseDxdiagReport(text));
}

void GraphicInfoDetector::TakeDisplayDevices(std::vector<DisplayDevice> devices) {
  // Held across the test and the store, so that an OpenGL probe finishing meanwhile either sees
  // the pending list or has already set the vendor this test sees.
  std::lock_guard<std::mutex> pending_lock(pending_mutex_);
  bool vendor_known = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    vendor_known = !vendor_.empty();
  }
  if (vendor_known) {
    Match(devices);
  } else {
    pending_ = std::move(devices);
  }
}

void GraphicInfoDetector::MatchPending() {
  std::optional<std::vector<DisplayDevice>> devices;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // Swapped out, so a list is matched only once and pending_mutex_ is not held while Match takes
    // mutex_.
    devices.swap(pending_);
  }
  if (devices) Match(*devices);
}

void GraphicInfoDetector::Match(const std::vector<DisplayDevice>& devices) {
  // The flag is spent even when no device matches, because the lambda returns normally; every
  // later device list for this object is then ignored.
  std::call_once(match_once_, [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<DeviceMatch> match = MatchDisplayDevices(vendor_, renderer_, devices);
    if (!match) return;
    driver_version_ = match->driver_version;
    driver_date_ = match->driver_date;
    if (match->second) {
      second_vendor_ = match->second->manufacturer;
      second_renderer_ = match->second->card_name;
      second_driver_version_ = match->second->driver_version;
      second_driver_date_ = match->second->driver_date;
    }
    card_count_ = match->card_count;
    registry::WriteText(Hive::kLocalMachine, dxdiag_key_, "OpenglDriverVersion", driver_version_);
    registry::WriteText(Hive::kLocalMachine, dxdiag_key_, "OpenglDriverPublishDate", driver_date_);
    registry::WriteText(Hive::kLocalMachine, dxdiag_key_, "SecondGCVendor", second_vendor_);
    registry::WriteText(Hive::kLocalMachine, dxdiag_key_, "SecondGCRenderer", second_renderer_);
    registry::WriteText(Hive::kLocalMachine, dxdiag_key_, "SecondGCDriverVersion",
                        second_driver_version_);
    registry::WriteText(Hive::kLocalMachine, dxdiag_key_, "SecondGCDriverPublishDate",
                        second_driver_date_);
    registry::WriteNumber(Hive::kLocalMachine, dxdiag_key_, "GraphicCardCount",
                          static_cast<uint64_t>(card_count_));
  });
}

#define PELORIN_READER(type, name, member)    \
  type GraphicInfoDetector::name() const {    \
    std::lock_guard<std::mutex> lock(mutex_); \
    return member;                            \
  }
// Each reader copies its field under mutex_, so a caller never sees a string while a probe or a
// match is rewriting it.
PELORIN_READER(std::string, vendor, vendor_)
PELORIN_READER(std::string, renderer, renderer_)
PELORIN_READER(std::string, version, version_)
PELORIN_READER(std::string, vendor_class, vendor_class_)
PELORIN_READER(int, major_version, major_)
PELORIN_READER(int, minor_version, minor_)
PELORIN_READER(std::string, driver_version, driver_version_)
PELORIN_READER(std::string, driver_date, driver_date_)
PELORIN_READER(std::string, second_vendor, second_vendor_)
PELORIN_READER(std::string, second_renderer, second_renderer_)
PELORIN_READER(std::string, second_driver_version, second_driver_version_)
PELORIN_READER(std::string, second_driver_date, second_driver_date_)
PELORIN_READER(int, card_count, card_count_)
#undef PELORIN_READER

}  // namespace env
