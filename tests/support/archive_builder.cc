/*
 * Builds component archives by running the 7z command line through the shell. A staged tree under
 * root/stage/Pelorin is made first, either by StageMinimalPelorin or by extracting the demo's
 * Pelorin.7z. Variant then copies that tree, lets a callback change the copy, and packs it into
 * content/<name>.7z. The tree must be staged before Variant or CommonVariants runs, because each
 * variant starts from a copy of it. Shell failures throw std::runtime_error with the command text;
 * file system steps throw their own errors.
 */
#include "support/archive_builder.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace pelorin_test {
namespace fs = std::filesystem;

namespace {

// Single quotes keep spaces in paths together as one shell word.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

void Shell(const std::string& command) {
  // A non-zero exit from the shell, including a missing 7z, throws with the full command.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

ArchiveBuilder::ArchiveBuilder(fs::path root) : root_(std::move(root)) {
  // Creates the content directory up front so that Pack can write archives into it.
  fs::create_directories(content());
}

void ArchiveBuilder::WriteFile(const fs::path& path, const std::string& data) {
  // Parent directories are created so that nested targets such as resources/icon work; binary mode
  // writes the data byte for byte.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

void ArchiveBuilder::PatchSetup(const fs::path& dir, const nlohmann::json& patch) {
  std::ifstream in(dir / "setup.json", std::ios::binary);
  nlohmann::json setup = nlohmann::json::parse(in);
  // update overwrites matching top-level keys of setup.json with those of `patch` and adds the
  // others.
  setup.update(patch);
  WriteFile(dir / "setup.json", setup.dump());
}

void ArchiveBuilder::Pack(const fs::path& dir, const fs::path& archive,
                          const std::string& options) {
  // An old archive is removed first, because "7z a" adds to an existing archive instead of
  // replacing it.
  fs::remove(archive);
  // The command changes into `dir` and packs "*" so that members sit at the archive's root. "--"
  // ends the options, -mx=1 compresses fast, and -bso0/-bsp0 silence output and progress.
  Shell("cd " + Quote(dir.string()) + " && 7z a -t7z -mx=1 -bso0 -bsp0 " + options + " " +
        Quote(archive.string()) + " -- *");
}

void ArchiveBuilder::StageMinimalPelorin() {
  const fs::path dir = PelorinTree();
  // Clearing the tree first matters because copy_file fails if Setup.exe already exists.
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(fs::path(PELORIN_BIN_DIR) / "Setup.exe", dir / "Setup.exe");
  WriteFile(dir / "PelorinLauncher.exe", "launcher");
  WriteFile(dir / "Uninstall.exe", "uninstaller");
  WriteFile(dir / "resources" / "icon" / "apk.ico", "icon");
  // Each file entry either carries inline text or names a staged file through "from"; targets use
  // the {version_dir} and {component_dir} placeholders.
  const nlohmann::json setup = {
      {"type", 1},
      {"version", "2.1.0.5"},
      {"files",
       {{{"to", "{version_dir}\\PelorinStore.exe"}, {"text", "store"}},
        {{"to", "{version_dir}\\Pelorin.exe"}, {"text", "main"}},
        {{"to", "{component_dir}\\Uninstall.exe"}, {"from", "Uninstall.exe"}},
        {{"to", "{component_dir}\\PelorinLauncher.exe"}, {"from", "PelorinLauncher.exe"}}}}};
  WriteFile(dir / "setup.json", setup.dump());
  Pack(dir, content() / "Pelorin.7z");
}

void ArchiveBuilder::StageDemoArchives() {
  // The demo script writes its archives into content; its standard output is discarded.
  Shell(std::string(PELORIN_SOURCE_DIR) + "/demo/build-archives.sh " + Quote(PELORIN_BIN_DIR) +
        " " + Quote(content().string()) + " >/dev/null");
  fs::remove_all(PelorinTree());
  // The tree is replaced by the demo's own Pelorin.7z contents, so variants start from it; "-o"
  // and the path must form one argument.
  Shell("7z x -bso0 -bsp0 -y " + Quote("-o" + PelorinTree().string()) + " " +
        Quote((content() / "Pelorin.7z").string()));
}

void ArchiveBuilder::Variant(const std::string& name,
                             const std::function<void(const fs::path& dir)>& change,
                             const std::string& pack_options) {
  // Each variant has its own stage directory, cleared first so that the recursive copy meets no
  // existing files.
  const fs::path dir = root_ / "stage" / name;
  fs::remove_all(dir);
  fs::copy(PelorinTree(), dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  change(dir);
  Pack(dir, content() / (name + ".7z"), pack_options);
}

void ArchiveBuilder::CommonVariants() {
  Variant("NoIcon",
          [](const fs::path& dir) { fs::remove(dir / "resources" / "icon" / "apk.ico"); });
  Variant("Failing", [](const fs::path& dir) { PatchSetup(dir, {{"exit_code", 5}}); });
  Variant("Slow", [](const fs::path& dir) { PatchSetup(dir, {{"sleep_ms", kSlowSetupMs}}); });
  // 4096 copies of a single byte, so the file is not a 7z archive.
  WriteFile(content() / "Corrupt.7z", std::string(4096, '\x5a'));
}

}  // namespace pelorin_test
