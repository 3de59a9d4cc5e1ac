#pragma once

// The shortcuts an install leaves behind: one on the user's desktop and one in the Start menu of
// all users, both starting the product's launcher, which starts the store. They are real shell
// links (shell_link.h) written into the machine's known folders.
//
// Everything here runs on the front-end's thread at the end of an install; the functions touch
// only the file system and the registry of the current machine, so any thread may call them.
// None reports failure to the user: a shortcut that could not be written is logged and left out.

#include <functional>
#include <string>

namespace shortcut {

inline constexpr char kDesktopLinkMark[] = "pcqrv.sdk.desktop_link.mark";
inline constexpr int kFromDesktop = 2;
inline constexpr int kFromStartMenu = 4;

struct Shortcut {
  std::string target;     // program the shortcut starts (Windows-form path)
  std::string link;       // file name of the shortcut; the creator makes it a full path
  std::string arguments;  // applied only when not empty
  std::string description;
  std::string icon;  // icon location (index 0), applied only when not empty
};

// Writes the shortcut into its folder; true when the link file was saved.
using Creator = std::function<bool(const Shortcut&)>;

// The creators: the user's desktop (created when missing) and the common Start-menu programs
// folder. A file of the same name is replaced (written under a temporary name and renamed over
// it, so a failed write leaves the old one). False when the folder cannot be had or the file
// cannot be written.
bool CreateOnDesktop(const Shortcut& shortcut);
bool CreateInStartMenu(const Shortcut& shortcut);

// The desktop shortcut's name for the product's client type: "Quorva：小游戏盒子" for 4,
// "Quorva" otherwise (and when the type is not recorded).
std::string DesktopName();

// Builds the record for `from` (kFromDesktop or kFromStartMenu) — the launcher in the main
// component's directory, "--from "<from>" --launch-proc-name "PelorinStore.exe" " — and hands it to
// `creator`. For the desktop the link is DesktopName() + ".lnk" and that name is recorded as
// "LastLnk" (HKCU, <Env key>\Values) first; otherwise "Quorva.lnk".
bool CreateShortcut(const Creator& creator, int from);

// The desktop shortcut; on success sets kDesktopLinkMark so that the installer window does not
// create it again. False (no mark) when it could not be written.
bool CreateDesktopShortcut();
bool CreateStartMenuShortcut();

// What every front-end does when an install ends: the desktop shortcut when GlobalConfig's
// create_desktop_link is 1, then the Start-menu shortcut when create_start_menu_link is 1.
void CreateInstallShortcuts();

}  // namespace shortcut
