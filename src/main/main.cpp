// Velto Studio's desktop shell: assembles the shell, then hands the main
// thread to the window system's event loop.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "main/context_thread.h"
#include "main/focus_main_window.h"
#include "main/run_events.h"
#include "main/run_to_exit.h"
#include "main/setup_shell.h"
#include "main/shell_settings.h"
#include "main/single_instance.h"
#include "main/updater_facility.h"
#include "platform/shell/external_opener.h"
#include "updates/program_path.h"

namespace {

[[noreturn]] void fail_start(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(101);
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a backend that has gone must fail with an error instead of
    // ending the shell.
    std::signal(SIGPIPE, SIG_IGN);
    // Resolved before anything else: an update may later replace the file
    // this process was started from, and a restart must start the new one.
    const auto program = velto::updates::resolve_program_path();

    velto::shell::ShellBuilder builder(argc, argv);
    // Facilities are initialised in registration order. The single-instance
    // guard belongs first, so that a second launch hands over before
    // anything else is initialised; the updater follows the opener.
    builder.add_facility(std::make_unique<velto::SingleInstanceGuard>(
        velto::config::builtin_configuration().identifier,
        std::vector<std::string>(argv, argv + argc), velto::focus_main_window));
    builder.add_facility(std::make_unique<velto::shell::ExternalOpenerFacility>());

    velto::Result<std::shared_ptr<const velto::config::BuiltinContext>> made =
        velto::fail("the context thread did not run");
    // The window system comes up while the context is produced: neither
    // needs the other, and both must be ready before the shell is built.
    auto ran = velto::run_on_thread(
        velto::k_context_thread, [&made] { made = velto::config::make_builtin_context(); },
        [&builder] { builder.start_window_system(); });
    if (!ran) fail_start("unable to create thread with 8MiB stack: " + ran.error().message);
    if (!made) fail_start("failed to create the generated context: " + made.error().message);
    std::shared_ptr<const velto::config::BuiltinContext> context = std::move(*made);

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
