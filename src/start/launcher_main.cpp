// The launcher module's entry, the part of the start that needs GTK and
// GLib but not WebKit: it starts the window system and claims the
// single-instance name, so that a later launch hands over to the running
// instance and exits without ever loading WebKit. Only the instance that
// runs loads the rest of the shell, the shell module, and hands it the main
// thread and the launch.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/gui/start_refusal.h"
#include "platform/gui/window_system.h"
#include "platform/log.h"
#include "single_instance/single_instance_claim.h"
#include "start/module_loader.h"
#include "start/shell_entry.h"
#include "updates/program_path.h"

[[gnu::visibility("default")]] int velto_studio_launcher_main(
    int argc, char** argv, velto::updates::PackageType package_type) noexcept {
    velto::Launch launch;
    launch.argc = argc;
    launch.argv = argv;
    launch.package_type = package_type;
    // Resolved before anything else: an update may later replace the file
    // this process was started from, and a restart must start the new one.
    launch.program = velto::updates::resolve_program_path();
    if (!launch.program) {
        velto::log::warning(velto::log::k_main, "no restart or install can find this program: " +
                                                    launch.program.error().message);
    }

    velto::gui::start_window_system_or_exit();
    // A second launch ends in here.
    launch.claim = velto::claim_single_instance(
        VELTO_APP_ID, std::vector<std::string>(launch.argv, launch.argv + launch.argc));

    // Loaded only now, and on this thread. Loading it on another thread
    // while GTK starts deadlocks: libraries it brings open modules from
    // their constructors, taking GModule's lock inside the loader's, while
    // GTK takes them the other way round.
    const velto::LoadedModule shell = velto::load_module(velto::k_shell_module);
    if (!shell) {
        std::fprintf(stderr, "%s\n", shell.message);
        return velto::gui::k_start_failure_status;
    }
    return reinterpret_cast<velto::ShellEntry>(shell.entry)(&launch);
}
