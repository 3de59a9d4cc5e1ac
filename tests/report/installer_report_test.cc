// The installer's start and end of analytics, through the real PelorinInstaller.exe: a queue file
// that is not a database only costs persistence (one line in the installer's log), never the run.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "boot/initialize.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "support/backend.h"
#include "support/child_process.h"
#include "support/test_machine.h"

namespace {

const std::string kInstaller = std::string(PELORIN_BIN_DIR) + "/PelorinInstaller.exe";

TEST(InstallerReporting, CorruptQueueNeverStopsTheInstaller) {
  // Window mode without a display stops right after start-up, where analytics start and stop.
  unsetenv("DISPLAY");
  unsetenv("QT_QPA_PLATFORM");
  pelorin_test::TestMachine machine;
  pelorin_test::Backend backend;
  setenv("PELORIN_ANALYTICS_HOST",
         ("127.0.0.1:" + std::to_string(backend.analytics_port())).c_str(), 1);
  ProductPaths paths;
  paths.Init("Pelorin");
  const std::string queue = machine.HostPath(paths.DbDir() + "\\qd_7QK2RVNA9XJ4HPTW_0e.db");

  // A healthy run creates the queue where start-up says.
  pelorin_test::RunResult healthy = pelorin_test::Run(kInstaller, {});
  EXPECT_EQ(healthy.exit_code, boot::kExitNoDisplay) << healthy.output;
  EXPECT_TRUE(std::filesystem::exists(queue));

  std::filesystem::remove(queue + "-wal");
  std::filesystem::remove(queue + "-shm");
  {
    std::ofstream corrupt(queue, std::ios::trunc);
    corrupt << std::string(8192, '\x5A');
  }
  pelorin_test::RunResult run = pelorin_test::Run(kInstaller, {});
  EXPECT_EQ(run.exit_code, boot::kExitNoDisplay) << run.output;
  std::string log;
  ASSERT_EQ(
      machine.machine().ReadFile(paths.TempDir(TempKind::kRoot) + "\\pelorin_install.log", &log),
      platform::kErrorSuccess);
  EXPECT_NE(log.find("events are not kept on disk this run"), std::string::npos);
  EXPECT_NE(log.find("front-end: "), std::string::npos);  // start-up went on past analytics
}

}  // namespace
