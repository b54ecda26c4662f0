// Velto Studio's desktop shell, the executable. It is a small launcher that
// links only GTK and GLib: it starts the window system and claims the
// single-instance name, so that a later launch hands over to the running
// instance and exits without ever loading WebKit. Only the instance that
// runs loads the rest of the shell, a module, and hands it the main thread.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/load_shell_module.h"
#include "main/shell_launch.h"
#include "main/single_instance_claim.h"
#include "platform/shell/window_system.h"
#include "updates/package_type_marker.h"
#include "updates/program_path.h"

int main(int argc, char** argv) {
    // A write to a backend that has gone must fail with an error instead of
    // ending the shell.
    std::signal(SIGPIPE, SIG_IGN);
    velto::ShellLaunch launch;
    launch.argc = argc;
    launch.argv = argv;
    // Resolved before anything else: an update may later replace the file
    // this process was started from, and a restart must start the new one.
    launch.program = velto::updates::resolve_program_path();
    // The packaging step records the type in this file; the module has no
    // copy of its own to read.
    launch.package_type = velto::updates::current_package_type();

    velto::shell::start_window_system_or_exit();
    // A second launch ends in here.
    launch.claim =
        velto::claim_single_instance(VELTO_APP_ID, std::vector<std::string>(argv, argv + argc));

    // Loaded only now, and on this thread. Loading it on another thread
    // while GTK starts deadlocks: libraries it brings open modules from
    // their constructors, taking GModule's lock inside the loader's, while
    // GTK takes them the other way round. It is entered only when it
    // belongs to this build; otherwise the message says so.
    auto entry = velto::load_shell_module();
    if (!entry) {
        std::fprintf(stderr, "could not start Velto Studio: %s\n", entry.error().message.c_str());
        return 101;
    }
    return (*entry)(&launch);
}
