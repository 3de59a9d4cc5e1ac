// Diagnosis packages end to end against pelorin-backend: what is gathered from which source under
// which name, the summary file byte for byte, the archive as 7z itself unpacks it, and the
// failures that must not stop the package (a folder that cannot be listed, no archive tool, a
// failing upload).
#include "feedback/diagnosis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/product_paths.h"
#include "feedback_fixture.h"
#include "identity/device_id.h"
#include "platform/current_machine.h"
#include "platform/linux/host_machine.h"
#include "platform/machine_wrapper.h"
#include "support/test_util.h"

namespace feedback_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Reads a host file as raw bytes, with no line-end translation.
std::string ReadHost(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What `7z x` makes of an archive: file name → content.
std::map<std::string, std::string> Unpack(const std::string& archive) {
  // The unpack folder sits beside the archive and is emptied first, so files from an earlier
  // unpack cannot show up in this result.
  const fs::path out = fs::path(archive).parent_path() / "unpacked";
  fs::remove_all(out);
  // Both paths are single-quoted for the shell. The map built below keys each file by its path
  // relative to the unpack folder.
  const std::string command = "7z x -y -bd -o'" + out.string() + "' '" + archive + "' >/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), out).string()] = ReadHost(entry.path());
  }
  return files;
}

class DiagnosisTest : public FeedbackFixture {
 protected:
  // Collects and uploads one package; returns its names.
  DiagnosisNames CollectAndUpload() {
    // Both names come from one stamp. Collection must come before upload, because the upload sends
    // the archive file that collection writes.
    DiagnosisNames names = MakeDiagnosisNames(DiagnosisStamp());
    CollectDiagnosis(names.archive_path);
    UploadDiagnosis(names.remote_path, names.archive_path);
    return names;
  }

  // After an upload, whether it succeeded or failed, neither the archive nor its staging folder
  // may remain.
  void ExpectNothingLeft(const DiagnosisNames& names) {
    platform::Machine& machine = platform::Current();
    EXPECT_EQ(machine.GetAttributes(names.archive_path), platform::kInvalidFileAttributes);
    EXPECT_EQ(machine.GetAttributes(DiagnosisStagingDir(names.archive_path)),
              platform::kInvalidFileAttributes);
  }
};

TEST_F(DiagnosisTest, EverySourceLandsFlatUnderItsLabelAndTheUploadUnpacksExactly) {
  ProductPaths& paths = ProductPaths::Instance();
  const std::string data = paths.DataPath();
  const std::string temp = *platform::Current().KnownFolderPath(platform::KnownFolder::kTemp);
  const std::string temp_root = paths.TempDir(TempKind::kRoot);
  const std::string version_dir = paths.ComponentDir(1) + "\\2.1.0.5";
  const std::string pbox = paths.ComponentVersionDir(2) + "\\logs";

  // Component setups at any depth below DataPath\Component.
  Put(data + "\\Component\\PlexaRuntime\\logs\\setup.log", "plexa setup");
  Put(data + "\\Component\\Zentorb\\2.0\\logs\\nested\\zentorb.log", "zentorb setup");
  // A version folder: the filter decides file by file; a folder named "temp" is no version.
  for (const char* name : {"main.log", "trace.xlog", "logcatd.1", "tombstone_03", "core.dmp",
                           "Main.LOG", "notes.log.txt"}) {
    // Of these only main.log, trace.xlog, logcatd.1 and tombstone_03 are expected in the archive.
    // core.dmp, Main.LOG and notes.log.txt stay out.
    Put(version_dir + "\\logs\\" + name, std::string("v ") + name);
  }
  // Neither this folder nor the version with three parts is read, so neither stray.log nor
  // short.log appears below.
  Put(paths.ComponentDir(1) + "\\temp\\logs\\stray.log", "not a version");
  Put(paths.ComponentDir(1) + "\\2.1.0\\logs\\short.log", "three parts");
  // The same name twice in one source: the first found wins.
  Put(pbox + "\\a\\dup.log", "first");
  Put(pbox + "\\b\\dup.log", "second");
  Put(pbox + "\\runtime.log", "pbox runtime");
  Put(paths.ComponentVersionDir(3) + "\\logs\\image.log", "image");
  Put(paths.AppDir() + "\\logs\\android.log", "android");
  Put(temp_root + "\\uninstall.log", "uninstall");
  Put(temp_root + "\\launcher.log", "launcher");
  Put(temp_root + "\\PelorinStore_dxdiag.log", "dxdiag");
  Put(temp + "\\AndroidEmulator\\render.log", "render");
  Put(data + "\\plexa_data\\log\\plexa.log", "plexa");
  Put(temp + "\\cg_sdk\\cloud.log", "cloud");
  // Links inside a source lead to someone else's files and are never followed.
  const fs::path outside = fs::path(machine_->root()) / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "secret.log") << "secret";
  fs::create_directory_symlink(outside, machine_->HostPath(pbox) + "/linked");
  fs::create_symlink(outside / "secret.log", machine_->HostPath(pbox) + "/leak.log");
  fs::create_directory_symlink(outside, machine_->HostPath(data + "\\Component") + "/Linked");
  fs::create_directories(outside / "logs");
  std::ofstream(outside / "logs" / "linked-setup.log") << "secret";

  const DiagnosisNames names = CollectAndUpload();
  ExpectNothingLeft(names);

  std::vector<nlohmann::json> uploads = NewUploads();
  // Exactly one upload reaches the back end, with the remote path as a parameter and the archive
  // as the "file" form field.
  ASSERT_THAT(uploads, SizeIs(1));
  EXPECT_EQ(uploads[0]["params"]["remote_path"], names.remote_path);
  EXPECT_EQ(uploads[0]["upload"]["name"], "file");
  std::map<std::string, std::string> files = Unpack(SavedUpload(names.remote_path));

  // Only the names are compared here, and a few contents are checked below. The installer log
  // under temp-install is expected although nothing above puts it.
  std::set<std::string> got;
  for (const auto& [name, content] : files) got.insert(name);
  const std::set<std::string> expected = {
      "diagnosis.log",
      "[setup-PlexaRuntime]setup.log",
      "[setup-2.0]zentorb.log",
      "[pelorin-2.1.0.5]main.log",
      "[pelorin-2.1.0.5]trace.xlog",
      "[pelorin-2.1.0.5]logcatd.1",
      "[pelorin-2.1.0.5]tombstone_03",
      "[pbox]dup.log",
      "[pbox]runtime.log",
      "[image]image.log",
      "[android]android.log",
      "[temp-uninstall]uninstall.log",
      "[temp-launcher]launcher.log",
      "[temp-install]pelorin_install.log",
      "[temp-dxdiag]PelorinStore_dxdiag.log",
      "[render]render.log",
      "[plexa]plexa.log",
      "[cloud_sdk]cloud.log",
  };
  EXPECT_EQ(got, expected);
  EXPECT_EQ(files["[pbox]dup.log"], "first");
  EXPECT_EQ(files["[pelorin-2.1.0.5]trace.xlog"], "v trace.xlog");
  EXPECT_EQ(files["[plexa]plexa.log"], "plexa");

  // Each adapter once, in byte order; every line ends in CR LF.
  const std::string summary = std::string("CPU: ") + kCpuBrand +
                              "\r\n"
                              "windows version: " +
                              kNtVersion +
                              "\r\n"
                              "GPU: \r\n"
                              "Virtual GPU A\r\n"
                              "Virtual GPU B\r\n"
                              "MainVersion: 1.0.0.0\r\n"
                              "PelorinVersion: 1.0.0.0\r\n"
                              "ImageVersion: 1.0.0.0\r\n"
                              "PboxVersion: 1.0.0.0\r\n"
                              "GUID: " +
                              identity::DeviceIdentifier() +
                              "\r\n"
                              "ChannelId: 2000\r\n";
  // The summary is compared byte for byte, so an extra blank or a lone LF fails.
  EXPECT_EQ(files["diagnosis.log"], summary);
}

TEST_F(DiagnosisTest, NamesComeFromOneStampInLocalDate) {
  // TZ is saved and restored around the call. tzset makes the C library reread it each time, so
  // later tests see the old zone again.
  const char* previous = getenv("TZ");
  const std::string saved = previous ? previous : "";
  // 2026-12-13 23:30 UTC is already the 14th in UTC+8.
  setenv("TZ", "CST-8", 1);
  tzset();
  // The stamp goes into both file names digit for digit, including the trailing 123.
  const uint64_t stamp = 17972046000000000ull + 123;
  const DiagnosisNames names = MakeDiagnosisNames(stamp);
  if (previous) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  // The date folders use the local date, so the UTC+8 zone moves the path to the next day.
  EXPECT_EQ(names.remote_path, "pelorin/diagnosis/2026/12/14/" + identity::DeviceIdentifier() +
                                   "/17972046000000123.7z");
  EXPECT_EQ(names.archive_path, ProductPaths::Instance().TempDir(TempKind::kRoot) +
                                    "\\PelorinDiagnosis-17972046000000123.7z");
  // The staging folder is the archive path without the dash, the stamp and the extension.
  EXPECT_EQ(DiagnosisStagingDir(names.archive_path),
            ProductPaths::Instance().TempDir(TempKind::kRoot) + "\\PelorinDiagnosis");
}

// A folder that cannot be listed midway through a source.
class UnlistableFolder : public platform::MachineWrapper {
 public:
  UnlistableFolder(platform::Machine* target, std::string folder)
      : MachineWrapper(target), folder_(std::move(folder)) {}
  platform::WinError ListDirectory(std::string_view path,
                                   std::vector<platform::DirEntry>* entries) const override {
    // Only this exact path fails with access denied. Every other listing goes to the wrapped
    // machine.
    if (path == folder_) return platform::kErrorAccessDenied;
    return MachineWrapper::ListDirectory(path, entries);
  }

 private:
  std::string folder_;
};

TEST_F(DiagnosisTest, AFolderThatCannotBeListedIsSkippedAndTheRestIsSent) {
  ProductPaths& paths = ProductPaths::Instance();
  const std::string logs = paths.AppDir() + "\\logs";
  Put(logs + "\\a\\before.log", "before");
  Put(logs + "\\b\\locked.log", "locked");
  Put(logs + "\\c\\after.log", "after");
  Put(paths.TempDir(TempKind::kRoot) + "\\launcher.log", "launcher");
  // The wrapper sits over the fixture's machine for the rest of the test.
  platform::ScopedMachine scoped(
      std::make_unique<UnlistableFolder>(&machine_->machine(), logs + "\\b"));

  const DiagnosisNames names = CollectAndUpload();
  ExpectNothingLeft(names);
  std::map<std::string, std::string> files = Unpack(SavedUpload(names.remote_path));
  // The folders listed before and after the locked one are still collected under the android
  // label, and so is the launcher log from a later source.
  EXPECT_TRUE(files.count("[android]before.log"));
  EXPECT_TRUE(files.count("[android]after.log"));
  EXPECT_FALSE(files.count("[android]locked.log"));
  EXPECT_EQ(files["[temp-launcher]launcher.log"], "launcher");
}

TEST_F(DiagnosisTest, WithoutTheArchiveToolNothingIsSentOrLogged) {
  Put(ProductPaths::Instance().AppDir() + "\\logs\\android.log", "android");
  // With the archive library removed from the install resources, nothing is uploaded and no upload
  // line is logged. No archive or staging folder is left either.
  platform::Current().RemoveFile(ProductPaths::Instance().TempDir(TempKind::kInstallResources) +
                                 "\\7za.dll");
  const DiagnosisNames names = CollectAndUpload();
  ExpectNothingLeft(names);
  EXPECT_THAT(NewUploads(), IsEmpty());
  EXPECT_THAT(LogText(), Not(HasSubstr("upload diagnosis")));
}

TEST_F(DiagnosisTest, TheArchiveToolOfTheInstalledProductComesFirst) {
  // A broken tool where the installer unpacks it, the real one in the product's directory.
  const std::string released =
      ProductPaths::Instance().TempDir(TempKind::kInstallResources) + "\\7za.dll";
  // This copy is not a library at all, so a package that uploads and unpacks shows the copy in the
  // product's version folder was the one used.
  platform::Current().WriteFile(released, "not a library");
  fs::copy_file(PELORIN_7Z_LIBRARY,
                machine_->HostPath(ProductPaths::Instance().ComponentVersionDir(1) + "\\7za.dll"));
  const DiagnosisNames names = CollectAndUpload();
  EXPECT_THAT(NewUploads(), SizeIs(1));
  EXPECT_TRUE(Unpack(SavedUpload(names.remote_path)).count("diagnosis.log"));
}

TEST_F(DiagnosisTest, AFailedUploadIsLoggedAndTheArchiveDeletedAnyway) {
  // The back end answers 500. This is logged with error code 0 and the HTTP code, and the archive
  // is deleted all the same.
  backend_->SetScenario({{"responses", {{"diagnosis_upload", {{"status", 500}, {"body", "no"}}}}}});
  const DiagnosisNames names = CollectAndUpload();
  ExpectNothingLeft(names);
  EXPECT_THAT(NewUploads(), SizeIs(1));
  EXPECT_THAT(LogText(),
              HasSubstr("Upload: upload diagnosis fail, error code [0], http code [500]"));
}

TEST_F(DiagnosisTest, AnUnreachableBackEndIsLoggedWithTheTransferError) {
  // The API host points at a port with nothing listening, so the transfer itself fails: error code
  // 7 and HTTP code 0.
  setenv("PELORIN_API_HOST", ("127.0.0.1:" + std::to_string(pelorin_test::ClosedPort())).c_str(),
         1);
  const DiagnosisNames names = CollectAndUpload();
  ExpectNothingLeft(names);
  EXPECT_THAT(LogText(), HasSubstr("upload diagnosis fail, error code [7], http code [0]"));
}

TEST_F(DiagnosisTest, TheDebugModeSendsToTheTestHost) {
  // In debug mode the package goes to the test host, which stores it like any other upload, and no
  // failure is logged.
  UseDebugMode();
  const DiagnosisNames names = CollectAndUpload();
  ASSERT_THAT(NewUploads(), SizeIs(1));
  EXPECT_TRUE(fs::exists(SavedUpload(names.remote_path)));
  EXPECT_THAT(LogText(), Not(HasSubstr("upload diagnosis fail")));
}

TEST(DrmDisplayAdapters, OneEntryPerConnectorDescribingItsCard) {
  // The process id keeps this fake tree apart from other test runs.
  const fs::path drm = fs::temp_directory_path() / ("drm-" + std::to_string(getpid()));
  fs::remove_all(drm);
  // card0's device link leads to a PCI device with vendor and device files and a driver link,
  // while card1 has no device.
  const fs::path gpu = drm / "devices" / "0000:00:02.0";
  fs::create_directories(gpu / "drivers" / "i915");
  std::ofstream(gpu / "vendor") << "0x8086\n";
  std::ofstream(gpu / "device") << "0x3e92\n";
  fs::create_directory_symlink(gpu / "drivers" / "i915", gpu / "driver");
  fs::create_directories(drm / "card0");
  fs::create_directory_symlink(gpu, drm / "card0" / "device");
  fs::create_directories(drm / "card1");  // a card whose device tells nothing
  // Each connector named after a card gives one entry for that card, while renderD128 gives none.
  for (const char* connector : {"card0-HDMI-A-1", "card0-DP-1", "card1-Virtual-1", "renderD128"})
    fs::create_directories(drm / connector);

  // An entry is the driver link's name followed by the vendor and device ids without "0x". A card
  // without device details falls back to its own name plus "display adapter".
  EXPECT_THAT(platform::DrmDisplayAdapters(drm.string()),
              ElementsAre("i915 (8086:3e92)", "i915 (8086:3e92)", "card1 display adapter"));
  // A missing root gives an empty list.
  EXPECT_THAT(platform::DrmDisplayAdapters((drm / "missing").string()), IsEmpty());
  fs::remove_all(drm);
}

}  // namespace
}  // namespace feedback_test
