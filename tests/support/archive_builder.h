#pragma once

// Component archives for a back-end's content directory, built with the 7-Zip command line from
// one staged Pelorin component (Setup.exe, setup.json and the files the installer checks after
// extraction) and variants of it. In-process and end-to-end tests use the same variants, so a
// case moved between them keeps its meaning.
//
//   pelorin_test::ArchiveBuilder archives(root);   // root/content, root/stage
//   archives.StageMinimalPelorin();                // or StageDemoArchives()
//   archives.CommonVariants();
//   archives.Variant("NoSetup", [](const fs::path& dir) { fs::remove(dir / "Setup.exe"); });
//
// Throws std::runtime_error when a step fails (7z missing, a program not built).

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace pelorin_test {

// How long the setup of Slow.7z sleeps before it works: longer than a 1 s setup time-out, and long
// enough for a test to act while the setup runs.
inline constexpr int kSlowSetupMs = 3000;

class ArchiveBuilder {
 public:
  // Archives go to `root`/content, the trees they are packed from to `root`/stage.
  explicit ArchiveBuilder(std::filesystem::path root);

  std::filesystem::path content() const { return root_ / "content"; }

  // content/Pelorin.7z (type 1): the build's Setup.exe stand-in, the files the installer checks as
  // short texts, and a setup.json that places "store" and "main" texts in the versioned
  // application directory so that the product counts as installed. No other program is needed.
  void StageMinimalPelorin();
  // The demo's archives from the built peer stand-ins (demo/build-archives.sh): Pelorin.7z,
  // PelorinBox.7z and PlexaRuntime.7z; the Pelorin tree the variants start from is its Pelorin.7z.
  void StageDemoArchives();

  // content/<name>.7z: a copy of the staged Pelorin tree changed by `change`, packed with the
  // extra 7z options `pack_options`.
  void Variant(const std::string& name,
               const std::function<void(const std::filesystem::path& dir)>& change,
               const std::string& pack_options = "");
  // NoIcon.7z (no resources/icon/apk.ico), Failing.7z (the setup exits with 5), Slow.7z (the setup
  // sleeps kSlowSetupMs first) and Corrupt.7z (not an archive).
  void CommonVariants();

  // Merges `patch` into the setup.json of the tree `dir`.
  static void PatchSetup(const std::filesystem::path& dir, const nlohmann::json& patch);
  static void WriteFile(const std::filesystem::path& path, const std::string& data);
  // Packs every entry of `dir` into `archive` (replacing it), members at the archive's root.
  static void Pack(const std::filesystem::path& dir, const std::filesystem::path& archive,
                   const std::string& options = "");

 private:
  std::filesystem::path PelorinTree() const { return root_ / "stage" / "Pelorin"; }

  std::filesystem::path root_;
};

}  // namespace pelorin_test
