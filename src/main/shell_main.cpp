// The shell module's entry: the launcher has started the window system and
// made sure this process is the instance to run; this assembles the shell
// and hands the main thread to the window system's event loop.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "main/context_thread.h"
#include "main/focus_main_window.h"
#include "main/run_events.h"
#include "main/run_to_exit.h"
#include "main/setup_shell.h"
#include "main/shell_launch.h"
#include "main/shell_settings.h"
#include "main/single_instance.h"
#include "main/updater_facility.h"
#include "platform/shell/external_opener.h"

namespace {

[[noreturn]] void fail_start(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(101);
}

}  // namespace

[[gnu::visibility("default")]] int velto_studio_shell_main(velto::ShellLaunch* launch) noexcept {
    velto::shell::ShellBuilder builder(launch->argc, launch->argv);
    // Facilities are initialised in registration order. The single-instance
    // guard comes first; its name was claimed before this module was
    // loaded, so a second launch has handed over long before this point.
    // The updater follows the opener.
    builder.add_facility(std::make_unique<velto::SingleInstanceGuard>(std::move(launch->claim),
                                                                      velto::focus_main_window));
    builder.add_facility(std::make_unique<velto::shell::ExternalOpenerFacility>());

    velto::Result<std::shared_ptr<const velto::config::BuiltinContext>> made =
        velto::fail("the context thread did not run");
    auto ran = velto::run_on_thread(velto::k_context_thread,
                                    [&made] { made = velto::config::make_builtin_context(); });
    if (!ran) fail_start("unable to create thread with 8MiB stack: " + ran.error().message);
    if (!made) fail_start("failed to create the generated context: " + made.error().message);
    std::shared_ptr<const velto::config::BuiltinContext> context = std::move(*made);

    const auto& program = launch->program;
    builder.add_facility(std::make_unique<velto::UpdaterFacility>(
        context, program ? std::optional(*program) : std::nullopt));
    builder.set_setup(
        [context](velto::shell::Shell& shell) { return velto::setup_shell(shell, *context); });
    auto settings = velto::shell_settings(context);
    if (program) settings.restart_program = program->path;
    auto shell = std::move(builder).build(std::move(settings));
    if (!shell) fail_start("could not start Velto Studio: " + shell.error().message);
    velto::run_to_exit(std::move(*shell), velto::handle_run_event);
}
