// Starting the window system (GTK) on its own, without WebKit, so that the
// shell's launcher can start it before it loads anything heavier.
#pragma once

namespace velto::gui {

// Starts GTK without an application id and without the command line; the
// shell has no options of its own. When GTK cannot start (no display, for
// example), writes "Failed to initialize gtk backend!: " and the reason to
// standard error and ends the process with status 101. Starting it again
// later is harmless. Main thread.
void start_window_system_or_exit();

}  // namespace velto::gui
