// The graphics probe: real OpenGL through Mesa, the seven-day cache, and the diagnostic report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "common/product_paths.h"
#include "common/registry.h"
#include "env/graphic_info_detector.h"
#include "env/machine_probe.h"
#include "env/opengl_probe.h"
#include "platform/current_machine.h"
#include "support/test_machine.h"

namespace env {
namespace {

using platform::Hive;

// Each test gets a fresh TestMachine, so the registry cache and the Duration timestamp start out
// empty.
class GraphicsProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { ProductPaths::Instance().Init("Pelorin"); }

  // The OpenGL cache key ends in the executable's file name, so each executable keeps its own
  // cached facts.
  std::string OpenGlKey() {
    return ProductPaths::Instance().ProductKey() + "\\Env\\GraphicInfo\\" + ExecutableFileName();
  }
  std::string DxdiagKey() {
    return ProductPaths::Instance().ProductKey() + "\\Env\\GraphicInfo\\dxdiag.exe";
  }
  // The value under DurationKey holds the time of the last probe in milliseconds since the epoch,
  // as the eight-days-ago write below shows.
  std::string TimeName() { return "FetchOpenglInfo" + ExecutableFileName(); }
  std::string DurationKey() { return ProductPaths::Instance().ProductKey() + "\\Duration"; }

  // Real probes, counted.
  GraphicInfoDetector::Options Counting(int* count) {
    // Wraps the real ProbeOpenGl so a test can count how often a context is actually created; a
    // zero diagnostic delay keeps the diagnostic thread from waiting.
    GraphicInfoDetector::Options options;
    options.prober = [count] {
      ++*count;
      return ProbeOpenGl();
    };
    options.diagnostic_delay = std::chrono::milliseconds(0);
    return options;
  }

  pelorin_test::TestMachine machine_;
};

TEST_F(GraphicsProbeTest, MesaAnswersThroughASurfacelessContext) {
  std::optional<OpenGlFacts> facts = ProbeOpenGl();
  ASSERT_TRUE(facts) << "no OpenGL context could be created";
  EXPECT_NE(facts->vendor.find("Mesa"), std::string::npos) << facts->vendor;
  EXPECT_FALSE(facts->renderer.empty());
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(facts->version[0]))) << facts->version;
  ASSERT_TRUE(facts->core_major);
  // Encodes the core version as major*10+minor: 4.6 gives 46, so the check requires at least core
  // 3.2.
  EXPECT_GE(*facts->core_major * 10 + *facts->core_minor, 32);
  std::printf("OpenGL: %s | %s | %s | core %d.%d\n", facts->vendor.c_str(), facts->renderer.c_str(),
              facts->version.c_str(), *facts->core_major, *facts->core_minor);
}

TEST_F(GraphicsProbeTest, ProbesFromSeveralThreadsAtOnceAllAnswer) {
  std::optional<OpenGlFacts> alone = ProbeOpenGl();
  ASSERT_TRUE(alone) << "no OpenGL context could be created";
  constexpr int kThreads = 8;
  std::vector<std::optional<OpenGlFacts>> answers(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&answers, i] {
      // Up to three probes per thread; a failed round ends the loop, so a failing answer is what
      // the assertions below see.
      for (int round = 0; round < 3 && (round == 0 || answers[i]); ++round) {
        answers[i] = ProbeOpenGl();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(answers[i]) << "thread " << i;
    EXPECT_EQ(answers[i]->renderer, alone->renderer);
    EXPECT_EQ(answers[i]->core_major, alone->core_major);
  }
}

TEST_F(GraphicsProbeTest, ASecondRunWithinSevenDaysCreatesNoContext) {
  int probes = 0;
  std::string renderer;
  {
    GraphicInfoDetector first(Counting(&probes));
    // Before any fetch, and with nothing cached, the version reads "0.0.0".
    EXPECT_EQ(first.version(), "0.0.0");
    first.FetchOpenglInfo();
    EXPECT_EQ(probes, 1);
    renderer = first.renderer();
    EXPECT_FALSE(renderer.empty());
    // The stored version keeps only the text before the first space, as "3.3.14761 Compatibility"
    // becoming "3.3.14761" shows below.
    EXPECT_EQ(first.version().find(' '), std::string::npos);
    EXPECT_EQ(registry::ReadText(Hive::kLocalMachine, OpenGlKey(), "OpenglRenderer", ""), renderer);
    EXPECT_TRUE(registry::ReadQword(Hive::kCurrentUser, DurationKey(), TimeName()));
  }
  // The constructor already loads the cached values, so renderer() matches before FetchOpenglInfo
  // is called.
  GraphicInfoDetector second(Counting(&probes));  // a later run: values come from the registry
  EXPECT_EQ(second.renderer(), renderer);
  second.FetchOpenglInfo();
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(second.fetched());
  EXPECT_EQ(second.vendor_class(), VendorClass(second.vendor(), second.renderer()));

  // Eight days later the probe runs again.
  int64_t eight_days_ago = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count() -
                           8LL * 24 * 3600 * 1000;
  // Now minus 8*24*3600*1000 = 691200000 ms moves the last probe beyond the seven-day window, so
  // the next fetch probes again.
  registry::WriteNumber(Hive::kCurrentUser, DurationKey(), TimeName(),
                        static_cast<uint64_t>(eight_days_ago));
  GraphicInfoDetector third(Counting(&probes));
  third.FetchOpenglInfo();
  EXPECT_EQ(probes, 2);
}

TEST_F(GraphicsProbeTest, CoreProfileVersionAndFailedProbesKeepCachedValues) {
  GraphicInfoDetector::Options options;
  options.prober = [] {
    return std::optional<OpenGlFacts>(
        OpenGlFacts{"ATI Technologies Inc.", "Radeon HD 7700", "3.3.14761 Compatibility", 3, 3});
  };
  GraphicInfoDetector detector(options);
  detector.FetchOpenglInfo();
  EXPECT_EQ(detector.major_version(), 3);
  EXPECT_EQ(detector.minor_version(), 3);
  // The version string "3.3.14761 Compatibility" is cut at the space, while the major and minor
  // numbers come from the separate core fields.
  EXPECT_EQ(detector.version(), "3.3.14761");
  // The "ATI Technologies Inc." vendor is classed as AMD.
  EXPECT_EQ(detector.vendor_class(), "AMD");

  // A timestamp of 0 lies far outside the seven-day window, so the next fetch runs the failing
  // prober.
  registry::WriteNumber(Hive::kCurrentUser, DurationKey(), TimeName(), 0);
  options.prober = [] { return std::optional<OpenGlFacts>(); };
  // A probe that returns nothing leaves the renderer and version cached by the detector above in
  // place.
  GraphicInfoDetector failed(options);
  failed.FetchOpenglInfo();
  EXPECT_EQ(failed.renderer(), "Radeon HD 7700");
  EXPECT_EQ(failed.major_version(), 3);
}

// The backslashes are doubled so the script's printf, rather than C++, turns each \n into a
// newline; the report lists two cards, and the date field of each carries a trailing size part.
constexpr char kReport[] =
    "Display Devices\\n---------------\\n"
    "Card name: Intel(R) UHD Graphics 630\\nManufacturer: Intel Corporation\\n"
    "Driver Version: 31.0.101.2111\\nDriver Date/Size: 8/30/2022 8:00:00 PM, 4321 bytes\\n"
    "Card name: NVIDIA GeForce GTX 1650\\nManufacturer: NVIDIA\\n"
    "Driver Version: 31.0.15.3179\\nDriver Date/Size: 4/15/2023, 99 bytes\\n"
    "Sound Devices\\n";

TEST_F(GraphicsProbeTest, DiagnosticReportFillsTheDriverAndSecondCard) {
  // A dxdiag of the machine that writes its canned report to the path after "/t".
  std::string report =
      ProductPaths::Instance().TempDir(TempKind::kRoot) + "\\" +
      ExecutableFileName().substr(
          0, ExecutableFileName().size() - (ExecutableFileName().ends_with(".exe") ? 4 : 0)) +
      "_dxdiag.log";
  // The fake dxdiag exits 1 unless its first argument is /t; it writes kReport to the host file
  // behind the report path, which is TempDir\<executable name without .exe>_dxdiag.log.
  std::string system32 = *platform::Current().KnownFolderPath(platform::KnownFolder::kSystem32);
  ASSERT_EQ(platform::Current().CreateDirectories(system32), 0u);
  std::string dxdiag = machine_.HostPath(system32 + "\\dxdiag.exe");
  std::ofstream(dxdiag) << "#!/bin/sh\n[ \"$1\" = /t ] || exit 1\nprintf '" << kReport << "' > '"
                        << machine_.HostPath(report) << "'\n";
  ::chmod(dxdiag.c_str(), 0755);

  GraphicInfoDetector::Options options;
  options.prober = [] {
    return std::optional<OpenGlFacts>(OpenGlFacts{
        "NVIDIA Corporation", "NVIDIA GeForce GTX 1650/PCIe/SSE2", "4.6.0 NVIDIA", 4, 6});
  };
  options.diagnostic_delay = std::chrono::milliseconds(0);
  {
    GraphicInfoDetector detector(options);
    // The diagnostic runs before any OpenGL facts exist, so after the join the card count is still
    // 0.
    detector.DelayGetSecondGraphicCardInfo();  // before the OpenGL facts: the list waits
    detector.JoinDiagnostic();
    EXPECT_EQ(detector.card_count(), 0);
    // With the renderer known, the NVIDIA card supplies the driver fields and the other card
    // supplies the second_* fields; each date keeps only the text before ", <size> bytes".
    detector.FetchOpenglInfo();
    EXPECT_EQ(detector.driver_version(), "31.0.15.3179");
    EXPECT_EQ(detector.driver_date(), "4/15/2023");
    EXPECT_EQ(detector.second_renderer(), "Intel(R) UHD Graphics 630");
    EXPECT_EQ(detector.second_vendor(), "Intel Corporation");
    EXPECT_EQ(detector.second_driver_date(), "8/30/2022 8:00:00 PM");
    EXPECT_EQ(detector.card_count(), 2);
  }
  // The card count is persisted in HKLM under the dxdiag key by the time the detector is
  // destroyed.
  EXPECT_EQ(registry::ReadQword(Hive::kLocalMachine, DxdiagKey(), "GraphicCardCount"), 2u);
  GraphicInfoDetector later(options);  // loaded from the registry
  EXPECT_EQ(later.second_driver_version(), "31.0.101.2111");
  EXPECT_EQ(later.card_count(), 2);
}

TEST_F(GraphicsProbeTest, ShutdownEndsTheDiagnosticWaitEarly) {
  GraphicInfoDetector::Options options;
  options.prober = [] { return std::optional<OpenGlFacts>(); };
  // A 60-second delay would far exceed the 5-second bound, so the bound passes only if Shutdown
  // ends the wait.
  options.diagnostic_delay = std::chrono::seconds(60);
  GraphicInfoDetector detector(options);
  auto start = std::chrono::steady_clock::now();
  detector.DelayGetSecondGraphicCardInfo();
  detector.Shutdown();
  detector.JoinDiagnostic();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace env
