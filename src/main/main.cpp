// Velto Studio's desktop shell: assembles the shell, then hands the main
// thread to the window system's event loop.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "config/builtin_context.h"
#include "main/context_thread.h"
#include "main/run_events.h"
#include "main/setup_shell.h"
#include "platform/shell/external_opener.h"
#include "platform/shell/shell.h"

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

    velto::shell::ShellBuilder builder(argc, argv);
    // Facilities are initialised in registration order. The single-instance
    // guard belongs first, so that a second launch hands over before
    // anything else is initialised; the updater follows the opener.
    builder.add_facility(std::make_unique<velto::shell::ExternalOpenerFacility>());
    builder.set_setup(velto::setup_shell);

    velto::Result<std::shared_ptr<const velto::config::BuiltinContext>> context =
        velto::fail("the context thread did not run");
    auto ran = velto::run_on_thread(
        velto::k_context_thread, [&context] { context = velto::config::make_builtin_context(); });
    if (!ran) fail_start("unable to create thread with 8MiB stack: " + ran.error().message);
    if (!context) fail_start("failed to create the generated context: " + context.error().message);

    auto shell = std::move(builder).build(std::move(*context));
    if (!shell) fail_start("could not start Velto Studio: " + shell.error().message);
    return (*shell)->run(velto::handle_run_event);
}
