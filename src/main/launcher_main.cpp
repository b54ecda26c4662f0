// The launcher module's entry, the part of the start that needs GTK and
// GLib but not WebKit: it starts the window system and claims the
// single-instance name, so that a later launch hands over to the running
// instance and exits without ever loading WebKit. Only the instance that
// runs loads the rest of the shell, the shell module, and hands it the main
// thread.
#include <cstdio>
#include <string>
#include <vector>

#include "main/errors.h"
#include "main/launcher_launch.h"
#include "main/load_shell_module.h"
#include "main/shell_launch.h"
#include "main/single_instance_claim.h"
#include "platform/shell/window_system.h"
#include "updates/program_path.h"

[[gnu::visibility("default")]] int velto_studio_launcher_main(
    const velto::LauncherLaunch* handed) noexcept {
    if (auto ours = velto::check_launcher_launch(*handed); !ours) {
        std::fprintf(stderr, "could not start Velto Studio: %s\n", ours.error().message.c_str());
        return velto::k_start_failure_status;
    }
    velto::ShellLaunch launch;
    launch.argc = handed->argc;
    launch.argv = handed->argv;
    // Resolved before anything else: an update may later replace the file
    // this process was started from, and a restart must start the new one.
    launch.program = velto::updates::resolve_program_path();
    launch.package_type = handed->package_type;

    velto::shell::start_window_system_or_exit();
    // A second launch ends in here.
    launch.claim = velto::claim_single_instance(
        VELTO_APP_ID, std::vector<std::string>(launch.argv, launch.argv + launch.argc));

    // Loaded only now, and on this thread. Loading it on another thread
    // while GTK starts deadlocks: libraries it brings open modules from
    // their constructors, taking GModule's lock inside the loader's, while
    // GTK takes them the other way round. It is entered only when it
    // belongs to this build; otherwise the message says so, as it says
    // which library is missing when one is.
    auto entry = velto::load_shell_module();
    if (!entry) {
        const auto& error = entry.error();
        if (error.is(velto::MainError::MissingLibrary)) {
            std::fprintf(stderr, "%s\n", error.message.c_str());
        } else {
            std::fprintf(stderr, "could not start Velto Studio: %s\n", error.message.c_str());
        }
        return velto::k_start_failure_status;
    }
    return (*entry)(&launch);
}
