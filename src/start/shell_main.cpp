// The shell module's entry: the launcher has started the window system and
// made sure this process is the instance to run; this makes the built-in
// context, assembles the shell and hands the main thread to its event loop.
#include <cstdio>
#include <string>
#include <utility>

#include "config/builtin_context.h"
#include "platform/gui/start_refusal.h"
#include "start/shell_entry.h"
#include "studio/studio_shell.h"

namespace {

int start_failure(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return velto::gui::k_start_failure_status;
}

}  // namespace

[[gnu::visibility("default")]] int velto_studio_shell_main(velto::Launch* launch) noexcept {
    auto context = velto::config::make_builtin_context();
    if (!context) {
        return start_failure("failed to create the generated context: " + context.error().message);
    }
    auto studio = velto::StudioShell::assemble(std::move(*launch), std::move(*context));
    if (!studio) {
        return start_failure(std::string(velto::gui::k_start_refusal) + ": " +
                             studio.error().message);
    }
    (*studio)->run();
}
