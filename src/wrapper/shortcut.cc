/*
 * Turns a Shortcut record into a shell-link file in a known folder, and builds the install's
 * desktop and Start-menu records. CreateShortcut fills in the launcher target and arguments, then
 * hands the record to a Creator. The creators call CreateIn, which uses Describe to add what the
 * machine reports about the target, encodes it with shell_link::Encode and writes it through a
 * temporary file. CreateInstallShortcuts drives this from the configuration's flags, desktop
 * first.
 */
#include "wrapper/shortcut.h"

#include <optional>

#include "common/global_config.h"
#include "common/logger.h"
#include "common/product_paths.h"
#include "common/registry.h"
#include "platform/current_machine.h"
#include "platform/text.h"
#include "sys/utils.h"
#include "wrapper/shell_link.h"

namespace shortcut {
namespace {

using platform::Hive;

constexpr int32_t kClientTypeGameBox = 4;
constexpr char kLauncherName[] = "PelorinLauncher.exe";
constexpr char kStoreName[] = "PelorinStore.exe";
constexpr char kStartMenuLink[] = "Quorva.lnk";

// The link as Windows would save it for `shortcut` at `path`, with what the machine knows of the
// target (attributes, size, drive).
shell_link::ShellLink Describe(const Shortcut& shortcut, const std::string& folder) {
  platform::Machine& machine = platform::Current();
  shell_link::ShellLink link;
  link.target = shortcut.target;
  link.description = shortcut.description;
  // The relative path is taken from the folder the link will sit in, so it depends on which
  // creator runs.
  link.relative_path = shell_link::RelativePath(folder, shortcut.target);
  link.arguments = shortcut.arguments;
  link.icon_location = shortcut.icon;
  // Attributes and size are read only when GetAttributes succeeds; otherwise the archive attribute
  // and a size of 0 stay.
  if (uint32_t attributes = machine.GetAttributes(shortcut.target);
      attributes != platform::kInvalidFileAttributes) {
    link.target_attributes = attributes;
    platform::WinError error = 0;
    if (auto file = machine.OpenFile(shortcut.target, platform::OpenMode::kRead, &error)) {
      uint64_t size = 0;
      // The size is kept only when Size returns 0; a file over 4 GiB keeps just its low 32 bits.
      if (file->Size(&size) == 0) link.target_size = static_cast<uint32_t>(size);
    }
  }
  if (!shortcut.target.empty()) {
    // The drive is looked up by its uppercased letter; when none is found the type stays
    // kDriveFixed, and serial and label keep their defaults.
    if (auto drive = machine.Drive(platform::ToUpperAscii(shortcut.target.substr(0, 1))[0])) {
      link.drive_type = static_cast<uint32_t>(drive->type);
    }
  }
  return link;
}

bool CreateIn(const std::optional<std::string>& folder, bool create_folder,
              const Shortcut& shortcut) {
  if (!folder) {
    LOG("no folder for the shortcut {}", shortcut.link);
    return false;
  }
  platform::Machine& machine = platform::Current();
  // Only the desktop creator asks for the folder to be made; the Start-menu folder must already
  // exist.
  if (create_folder && machine.CreateDirectories(*folder) != 0) {
    LOG("cannot create the folder {} for the shortcut", *folder);
    return false;
  }
  std::string bytes, error;
  // Encoding comes before any file work, so a rejected target leaves the folder as it was.
  if (!shell_link::Encode(Describe(shortcut, *folder), machine.Facts().ansi_code_page, &bytes,
                          &error)) {
    LOG("cannot build the shortcut {}: {}", shortcut.link, error);
    return false;
  }
  const std::string path = *folder + "\\" + shortcut.link;
  const std::string temp = path + ".tmp";
  // A leftover (or a link) at the temporary name goes first, so the write creates a new file of
  // ours; the rename then replaces whatever stands at the link's name, never following it.
  machine.RemoveFile(temp);
  if (platform::WinError write = machine.WriteFile(temp, bytes); write != 0) {
    LOG("cannot write the shortcut {}, error {}", temp, write);
    return false;
  }
  if (platform::WinError rename = machine.Rename(temp, path, true); rename != 0) {
    LOG("cannot save the shortcut {}, error {}", path, rename);
    // Removing the temporary file leaves no stray copy beside the link when the rename fails.
    machine.RemoveFile(temp);
    return false;
  }
  return true;
}

}  // namespace

bool CreateOnDesktop(const Shortcut& shortcut) {
  return CreateIn(utils::FolderPath(utils::kCsidlDesktopDirectory), true, shortcut);
}

bool CreateInStartMenu(const Shortcut& shortcut) {
  return CreateIn(utils::FolderPath(utils::kCsidlCommonPrograms), false, shortcut);
}

std::string DesktopName() {
  return ProductPaths::Instance().ClientType() == kClientTypeGameBox ? "Quorva：小游戏盒子"
                                                                     : "Quorva";
}

bool CreateShortcut(const Creator& creator, int from) {
  const ProductPaths& paths = ProductPaths::Instance();
  Shortcut shortcut;
  // The launcher in component 1's directory is told which process to start and which place it was
  // started from.
  shortcut.target = paths.ComponentDir(1) + "\\" + kLauncherName;
  shortcut.arguments =
      utils::BuildCommandLine({{"launch-proc-name", kStoreName}, {"from", std::to_string(from)}});
  shortcut.link = kStartMenuLink;
  if (from == kFromDesktop) {
    const std::string name = DesktopName();
    shortcut.link = name + ".lnk";
    // The name is written before the creator runs, so it is recorded even when the link then fails
    // to save.
    registry::WriteText(Hive::kCurrentUser, paths.EnvKey() + "\\Values", "LastLnk", name);
  }
  return creator(shortcut);
}

bool CreateDesktopShortcut() {
  if (!CreateShortcut(CreateOnDesktop, kFromDesktop)) return false;
  utils::SetMark(kDesktopLinkMark);
  return true;
}

bool CreateStartMenuShortcut() { return CreateShortcut(CreateInStartMenu, kFromStartMenu); }

void CreateInstallShortcuts() {
  const GlobalConfig& config = GlobalConfig::Instance();
  // Only the value 1 asks for a link; the results are ignored, so a failed desktop link does not
  // stop the Start-menu one.
  if (config.create_desktop_link == 1) CreateDesktopShortcut();
  if (config.create_start_menu_link == 1) CreateStartMenuShortcut();
}

}  // namespace shortcut
