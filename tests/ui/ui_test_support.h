#pragma once

// What the window tests share: Qt on its offscreen platform with the built skin loaded, and a
// way to answer the modal boxes a window opens (they run nested event loops, so the answer is
// scheduled before the call that opens them).

#include <QString>
#include <QWidget>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "ipc/ipc_packet.h"

namespace ui_test {

// Sets QT_QPA_PLATFORM=offscreen (when no platform is chosen), creates the application and loads
// the skin archive the build packed. Call from the test's main thread.
void StartQt();

// The visible top-level window whose object name is `class_name`, or null.
QWidget* FindWindow(const QString& class_name);

// Once a top-level window of `class_name` is visible, runs `action` with it (polled from the
// event loop for up to 10 s; a box that never appears fails the test).
void WhenShown(const QString& class_name, std::function<void(QWidget*)> action);

// Clicks the named control of `window`.
void Click(QWidget* window, const char* name);

// Runs the event loop until `done` or `ms` milliseconds have passed; the last answer of `done`.
bool WaitFor(const std::function<bool()>& done, int ms = 10000);

// Pairs of visible controls of `window` that overlap ("a × b"). Controls are the widgets the
// layout places (labels, buttons, edits, bars); the panels that hold them are not. A pair in
// `allowed` (either order) is left out.
std::vector<std::string> Overlaps(
    QWidget* window, const std::vector<std::pair<std::string, std::string>>& allowed = {});

// Visible controls whose text is drawn cut: a line wider than its room that is not shortened
// with "…", or wrapped lines taller than the label ("name: text").
std::vector<std::string> CutTexts(QWidget* window);

// A store's "InstallerAppInstallState" (50001) packet to the installer with `data`.
ipc::IpcPacket StorePacket(nlohmann::json data);

}  // namespace ui_test
