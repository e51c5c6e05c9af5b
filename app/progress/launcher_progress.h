// A batch's progress on the program's icon in Linux docks and task managers: the launcher-entry
// signal (interface com.canonical.Unity.LauncherEntry, member Update) on the session bus, which
// names the program by its installed desktop file. Without a session bus nothing is sent.
#pragma once

// The desktop file the signal names: packaging/linux/kestrova.desktop, installed as it is.
inline constexpr char LAUNCHER_APP_URI[] = "application://kestrova.desktop";
inline constexpr char LAUNCHER_INTERFACE[] = "com.canonical.Unity.LauncherEntry";

// `progress` from 0 to 1, shown on the icon while `visible`.
void send_launcher_progress(double progress, bool visible);
