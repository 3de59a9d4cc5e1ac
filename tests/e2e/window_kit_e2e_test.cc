// The windows' module is loaded only for a window: runs that show none (a silent install, and the
// SDK flow's download-only and install-only runs) never map it or the toolkit, and an installer
// whose module is missing still installs silently, while its window mode stops with one line.
// Likewise libcurl, libnotify, Xlib and EGL are opened when first used, never at start.

#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string ReadText(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class WindowKitE2eTest : public E2eTest {
 protected:
  void TearDown() override {
    unsetenv("LD_DEBUG");
    unsetenv("LD_DEBUG_OUTPUT");
    unsetenv("QT_QPA_PLATFORM");
    E2eTest::TearDown();
  }
  std::string Output() const { return ReadText(WorkDir() + "/output.txt"); }

  // Runs the installer once per argument list with the dynamic loader naming every file it maps
  // (LD_DEBUG=files: the libraries a program needs as well as those it opens later), each run
  // ending with exit code 0; returns what the loader wrote.
  std::string LoadedFiles(const std::vector<std::vector<std::string>>& runs) {
    const fs::path trace = fs::path(WorkDir()) / "loader";
    fs::create_directories(trace);
    setenv("LD_DEBUG", "files", 1);
    setenv("LD_DEBUG_OUTPUT", (trace / "files").c_str(), 1);
    for (const std::vector<std::string>& arguments : runs) {
      EXPECT_EQ(Run({}, arguments).exit_code, 0) << Output();
    }
    unsetenv("LD_DEBUG");
    unsetenv("LD_DEBUG_OUTPUT");
    // One "file=<library> [0];  needed by <program>" (or "dynamically loaded by") line per
    // library mapped.
    std::string loaded;
    for (const auto& file : fs::directory_iterator(trace)) {
      std::istringstream in(ReadText(file.path()));
      for (std::string line; std::getline(in, line);) {
        if (line.find("file=") != std::string::npos && line.find(" by ") != std::string::npos) {
          loaded += line + "\n";
        }
      }
    }
    // The trace did see the installer's own libraries.
    EXPECT_THAT(loaded, HasSubstr("needed by " + WorkDir() + "/PelorinInstaller-"));
    return loaded;
  }
  // The lines of `loaded` that name `library`.
  static std::vector<std::string> Naming(const std::string& loaded, const std::string& library) {
    std::vector<std::string> found;
    std::istringstream in(loaded);
    for (std::string line; std::getline(in, line);) {
      if (line.find(library) != std::string::npos) found.push_back(line);
    }
    return found;
  }
};

TEST_F(WindowKitE2eTest, SilentInstallNeverLoadsTheKit) {
  ServeCatalog(DemoComponents());
  const std::string loaded = LoadedFiles({{}});
  ExpectCompleteDemoInstall();
  EXPECT_THAT(Naming(loaded, "libQt6"), IsEmpty());
  EXPECT_THAT(Naming(loaded, "PelorinWindowKit"), IsEmpty());
  EXPECT_EQ(LogCount("window kit"), 0u);
}

TEST_F(WindowKitE2eTest, StartNeedsNoNetworkDesktopOrGraphicsLibraryAndTheDownloadOpensLibcurl) {
  ServeCatalog(DemoComponents());
  const std::string loaded = LoadedFiles({{}});
  ExpectCompleteDemoInstall();
  const std::string installer = WorkDir() + "/PelorinInstaller-";
  std::string at_start;
  for (const std::string& line : Naming(loaded, "needed by " + installer)) at_start += line + "\n";
  for (const char* library : {"libcurl", "libnotify", "libglib", "libX11", "libEGL", "libOpenGL"}) {
    EXPECT_THAT(Naming(at_start, library), IsEmpty()) << library;
  }
  std::string curl;
  for (const std::string& line : Naming(loaded, "file=libcurl.so")) curl += line + "\n";
  EXPECT_THAT(Naming(curl, "dynamically loaded by " + installer), Not(IsEmpty())) << curl;
}

// install_ui 1 is the SDK flow; install_mode 2 keeps it silent.
TEST_F(WindowKitE2eTest, DownloadOnlyAndInstallOnlyRunsNeverLoadTheKit) {
  ServeCatalog(DemoComponents());
  const std::string loaded =
      LoadedFiles({{"--install-ui", "1", "--install-action", "1", "--sdk-product", "demo-sdk"},
                   {"--install-ui", "1", "--install-action", "2", "--sdk-product", "demo-sdk"}});
  EXPECT_EQ(RegText(kProductKey, "Version"), "2.1.0.5");
  EXPECT_THAT(Naming(loaded, "libQt6"), IsEmpty());
  EXPECT_THAT(Naming(loaded, "PelorinWindowKit"), IsEmpty());
  EXPECT_EQ(LogCount("window kit"), 0u);
}

class MissingWindowKitE2eTest : public WindowKitE2eTest {
 protected:
  void SetUp() override {
    WindowKitE2eTest::SetUp();
    installer_ = "PelorinInstallerWithoutKit.exe";
  }
};

TEST_F(MissingWindowKitE2eTest, SilentInstallNeedsNoKit) {
  ServeCatalog(DemoComponents());
  ASSERT_EQ(Run().exit_code, 0) << Output();
  ExpectCompleteDemoInstall();
}

TEST_F(MissingWindowKitE2eTest, WindowModeStopsWithOneLineAndInstallsNothing) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ServeCatalog(DemoComponents());
  for (const char* ui : {"0", "1"}) {  // the installer window, the SDK window
    RunResult result = Run({{"install_mode", 1}}, {"--install-ui", ui});
    EXPECT_EQ(result.exit_code, 102) << ui;
    const std::string output = Output();
    EXPECT_THAT(output, HasSubstr("window kit")) << ui;
    EXPECT_THAT(output, HasSubstr("--mode 2")) << ui;
    EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
    fs::remove(WorkDir() + "/output.txt");
  }
  EXPECT_EQ(CatalogRequests(), 0u);
  ExpectNothingRegistered(false);
}

}  // namespace
}  // namespace e2e
