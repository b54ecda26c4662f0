// The shell module's entry: the launcher has started the window system and
// made sure this process is the instance to run; this makes the built-in
// context, assembles the shell and hands the main thread to its event loop.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "main/context_thread.h"
#include "main/errors.h"
#include "main/launcher_launch.h"
#include "main/shell_launch.h"
#include "main/studio_shell.h"

namespace {

[[noreturn]] void fail_start(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::exit(velto::k_start_failure_status);
}

}  // namespace

[[gnu::visibility("default")]] int velto_studio_shell_main(velto::ShellLaunch* launch) noexcept {
    if (auto ours = velto::check_shell_launch(*launch); !ours) fail_start(ours.error().message);

    velto::Result<std::shared_ptr<const velto::config::BuiltinContext>> made =
        velto::fail(velto::MainError::SetUp, "the context thread did not run");
    auto ran = velto::run_on_thread(velto::k_context_thread,
                                    [&made] { made = velto::config::make_builtin_context(); });
    if (!ran) fail_start("unable to create thread with 8MiB stack: " + ran.error().message);
    if (!made) fail_start("failed to create the generated context: " + made.error().message);

    velto::StudioLaunch studio_launch;
    studio_launch.argc = launch->argc;
    studio_launch.argv = launch->argv;
    if (launch->program) studio_launch.program = *launch->program;
    studio_launch.package_type = launch->package_type;
    studio_launch.claim = std::move(launch->claim);
    auto studio = velto::StudioShell::assemble(std::move(studio_launch), std::move(*made));
    if (!studio) fail_start("could not start Velto Studio: " + studio.error().message);
    (*studio)->run();
}
