#pragma once

// The desktop the windows appear on: whether windows can be shown at all, the class name a
// window carries for the window manager, and raising another process's window. On Linux that is
// the X server of $DISPLAY (Qt's xcb platform); Qt's offscreen platform needs no server and has
// no other windows to raise. On Windows it is the process's desktop.
//
// Any thread. None of these waits beyond one connection attempt to the display; the process keeps
// the connection for later calls.

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// True when the window kit can start without aborting: QT_QPA_PLATFORM names a platform that
// needs no server ("offscreen", "minimal"), or the X display of $DISPLAY opens; on Windows, the
// process's window station is interactive and its desktop accepts a top-level window. On false,
// *reason holds one short line naming what is missing.
bool CanShowWindows(std::string* reason);

// True when windows go to an X server (QT_QPA_PLATFORM unset or "xcb").
bool UsesX11();

// Gives the top-level window `window` (an X window id or an HWND) the class that
// RaiseWindowOfClass finds: its WM_CLASS (instance and class) on X; on Windows, where the toolkit
// owns the window class, a window property named after `class_name`. False when no X server is
// used (on Linux), the display cannot be opened or the window refuses it.
bool SetWindowClass(uint64_t window, std::string_view instance, std::string_view class_name);

// True when a translucent window's transparent pixels show what lies below it: an X server
// whose compositing manager runs (the _NET_WM_CM_S<screen> selection has an owner), or a
// platform that composes itself (offscreen). Without one, a window that wants a shape other than
// a rectangle must cut it with a mask.
bool WindowsCanBeTranslucent();

// Finds a top-level window whose class (SetWindowClass) equals `class_name` and that belongs to
// another process (by _NET_WM_PID when present on X), maps or restores it and brings it to the
// front: on X through the window manager (_NET_ACTIVE_WINDOW) when one supports it, else by
// raising it directly. False when none is found or no X server is used (on Linux).
bool RaiseWindowOfClass(std::string_view class_name);

}  // namespace platform
