#pragma once

// End-to-end runs of the real PelorinInstaller.exe: each test gets a fresh machine, the installer
// runs as a separate process against a pelorin-backend on loopback that serves the component
// archives, and the test reads what is visible from outside — exit code, log, registry, files, the
// peers' journal and the back-end's journal.
//
// Archives (built once per test program from the built peer stand-ins, the demo's way, with
// support/archive_builder.h):
//   Pelorin.7z, PelorinBox.7z, PlexaRuntime.7z   the demo archives (demo/build-archives.sh)
//   NoIcon.7z, Failing.7z, Slow.7z, Corrupt.7z   the common variants of Pelorin.7z
//   Hanging.7z    Pelorin.7z whose setup sleeps 10 minutes before working
//   NoSetup.7z    Pelorin.7z without Setup.exe
//   Big.7z        Pelorin.7z plus 8 MiB of incompressible payload (rate-limited downloads)
//   EvilParent.7z, EvilAbsolute.7z, EvilLink.7z   Pelorin.7z plus one member that would land
//                 outside its directory: "../../evil", an absolute host path (EvilTarget()), a
//                 symbolic link to EvilTarget()
//
// Threads: one test thread; nothing here is shared between tests except the content directory.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/backend.h"
#include "support/catalog.h"
#include "support/child_process.h"
#include "support/test_machine.h"

namespace e2e {

using pelorin_test::DemoComponents;
using pelorin_test::Entry;

struct RunResult {
  int exit_code = -1;  // the process exit code; 128 + signal when killed
  bool timed_out = false;
  std::chrono::milliseconds elapsed{0};
};

// A started installer or peer, its stdout and stderr appended to `output_file`. Destruction kills
// a process still running.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& arguments,
          const std::string& output_file);

  pid_t pid() const { return child_.pid(); }
  bool Running() { return child_.Running(); }
  void Kill(int signal) { child_.Kill(signal); }
  // Waits at most `limit`; a process still running then is killed and timed_out set.
  RunResult Wait(std::chrono::milliseconds limit);

 private:
  pelorin_test::ChildProcess child_;
};

class E2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Serves a catalog of `components` (version 2.1.0.5, exp_id "demo").
  void ServeCatalog(std::vector<nlohmann::json> components);

  // Packs an installer copy whose configuration is the silent default (install_mode 2,
  // pullup_type 0, channel 2300200001) with `config` merged over it, and starts it with
  // `arguments` (preceded by "--full-install 1" unless they name that option). Its stdout and
  // stderr go to output.txt in the test's work directory.
  std::unique_ptr<Process> Start(const nlohmann::json& config = nlohmann::json::object(),
                                 const std::vector<std::string>& arguments = {});
  // Start + Wait with a generous bound (the machine is shared and slow); fails the test when the
  // installer does not end.
  RunResult Run(const nlohmann::json& config = nlohmann::json::object(),
                const std::vector<std::string>& arguments = {});

  // The installer's log (all runs so far, appended).
  std::string Log() const;
  // Lines of the log that contain any of `needles`, in order, without their time stamps.
  std::vector<std::string> LogLines(const std::vector<std::string>& needles) const;
  // Lines of the log that contain `text`.
  size_t LogCount(const std::string& text) const;
  std::vector<nlohmann::json> PeerJournal() const;
  // Peer journal entries of `program` with event `event`.
  std::vector<nlohmann::json> PeerEvents(const std::string& program,
                                         const std::string& event) const;
  // GET requests for /files/<name> since the test began (or since MarkJournal()).
  size_t FileGets(const std::string& name) const;
  size_t CatalogRequests() const;
  // Analytics events with `code` (and, when given, params.state == `state`) that the back-end
  // decoded since the test began (or since MarkJournal()); waits up to 20 s for `want` of them,
  // since delivery continues after the installer's bounded shutdown wait only on a later run.
  std::vector<nlohmann::json> AnalyticsEvents(const std::string& code, const std::string& state,
                                              size_t want) const;
  void MarkJournal();

  // Registry of the test machine (HKLM unless the key starts with "HKCR\").
  std::string RegText(const std::string& key, const std::string& name) const;
  bool RegKey(const std::string& key) const;
  std::optional<uint64_t> RegQword(const std::string& key, const std::string& name) const;
  // Host path of a Windows path of the machine.
  std::string Host(const std::string& windows_path) const;
  bool Exists(const std::string& windows_path) const;
  std::string Md5OfContent(const std::string& file) const;
  std::string Md5OfFile(const std::string& host_path) const;

  // Polls `done` every 20 ms for at most `limit`; true when it held.
  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

  // Checks a complete, working install of the demo catalog: registry values, uninstall entry, URL
  // protocol (its command starts the launcher with the link), auto-start switches, the files the
  // setups placed, no install-pending mark, and the archives kept intact (the Pelorin component's
  // served from `pelorin_file`).
  void ExpectCompleteDemoInstall(const std::string& pelorin_file = "Pelorin.7z");
  // Keys of the catalogs cached in the configuration table (OTable.db), in key order.
  std::vector<std::string> CachedCatalogKeys() const;
  // Machine paths of the shell links (*.lnk) anywhere on drive C:, sorted.
  std::vector<std::string> ShellLinks() const;
  // Checks that nothing of the product is registered: no install values, uninstall entry or URL
  // protocol, no shortcut, and with `product_key_deleted` no product key at all (what a failed
  // install leaves).
  void ExpectNothingRegistered(bool product_key_deleted = true);

  static const std::string& ContentDir();
  static std::string EvilTarget();  // host path outside every machine that hostile members name
  const std::string& WorkDir() const { return work_; }

  static pelorin_test::Backend* backend_;
  // The executable in the build's bin directory that Start packs.
  std::string installer_ = "PelorinInstaller.exe";
  std::unique_ptr<pelorin_test::TestMachine> machine_;
  std::string work_;
  size_t journal_mark_ = 0;
  int packed_ = 0;
};

constexpr char kProductKey[] = "SOFTWARE\\Veltrix\\Pelorin";
constexpr char kUninstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Pelorin";
// The setup's option line as the Setup.exe stand-in receives it (one argument per element).
inline const std::vector<std::string> kSetupArgv = {
    "--install", "1", "--no-create-desktop-link", "1", "--no-create-start-menu-link", "1"};

}  // namespace e2e
