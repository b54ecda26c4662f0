// Velto Studio's desktop shell, the executable. It links the C library
// alone, so that it starts on any system and can tell the user what is
// missing when a library the shell needs is: the dynamic loader would
// otherwise end the program with a line only developers understand. It
// reads the package type marker, which the packaging step rewrites in this
// file, and loads the launcher module from the resource directory. The
// launcher module brings GTK and GLib, starts the window system and claims
// the single-instance name; only the instance that runs goes on to load the
// shell module, which brings WebKit.
#include <csignal>
#include <cstdio>

#include "platform/gui/start_refusal.h"
#include "start/module_loader.h"
#include "updates/package_type_marker.h"

int main(int argc, char** argv) {
    // A write to a backend that has gone must fail with an error instead of
    // ending the shell.
    std::signal(SIGPIPE, SIG_IGN);
    const velto::LoadedModule launcher = velto::load_module(velto::k_launcher_module);
    if (!launcher) {
        std::fprintf(stderr, "%s\n", launcher.message);
        return velto::gui::k_start_failure_status;
    }
    // The packaging step records the type in this file; the modules have no
    // copy of their own to read.
    return reinterpret_cast<velto::LauncherEntry>(launcher.entry)(
        argc, argv, velto::updates::current_package_type());
}
