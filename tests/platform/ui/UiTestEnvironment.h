#pragma once
// The Qt application of the UI tests: one for the program, on the offscreen
// platform, with the user's configuration and data directories in a
// temporary directory that the program removes at its end, and a tray: a
// StatusNotifierItem watcher on a private session bus (tray/TrayDesktop.h).

#include <QString>

namespace uitest {
// The temporary home of the program (XDG_CONFIG_HOME and XDG_DATA_HOME lie in it).
QString home();
}  // namespace uitest
