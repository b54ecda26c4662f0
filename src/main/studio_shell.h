// The assembled shell: every part of the program, made in one place in the
// order in which they need each other, and the start sequence. Who needs
// whom is written here and nowhere else:
//   - the task runtime, made first, runs all work off the main thread: the
//     internal scheme's answers, the start sequence, the backend's update
//     runs;
//   - the shell (window system, web context, event loop) needs the built-in
//     context's settings and the runtime;
//   - the updater needs the program path, the package type and the shell's
//     restart;
//   - the main window needs the backend's origin and the link opener;
//   - the backend needs the window, the origin, the poster to the main loop
//     and the update run it starts when the Studio asks for a check;
//   - the start sequence runs the update run at start, showing its download
//     on the start page, then the backend's launch;
//   - the exit needs the shell, the updater's installs, the backend, the
//     single-instance name and the flag that ends a start-time download.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "backend/backend_state.h"
#include "config/builtin_context.h"
#include "main/launch.h"
#include "main/single_instance_claim.h"
#include "platform/result.h"
#include "platform/shell/shell.h"
#include "platform/task_runtime.h"
#include "updates/package_type.h"
#include "updates/program_path.h"
#include "updates/updater.h"

namespace velto {

class StudioShell {
public:
    // Makes the shell and the updater and lets later launches reach this
    // instance. The window, the backend and the start sequence follow once
    // the event loop runs. Fails when the updater cannot be set up.
    [[nodiscard]] static Result<std::unique_ptr<StudioShell>> assemble(
        Launch launch, std::shared_ptr<const config::BuiltinContext> context);

    StudioShell(const StudioShell&) = delete;
    StudioShell& operator=(const StudioShell&) = delete;

    // Runs the event loop, then the exit. Never returns.
    [[noreturn]] void run();

private:
    StudioShell(Launch launch, std::shared_ptr<const config::BuiltinContext> context);

    // Main thread, once the loop runs: the window on the start page, the
    // backend's record, the data directory, then the start sequence.
    [[nodiscard]] Result<void> set_up(shell::Shell& shell);
    const std::shared_ptr<const config::BuiltinContext> m_context;
    // Its workers are detached and may still run while the process exits,
    // so it is never destroyed.
    TaskRuntime& m_runtime;
    Launch m_launch;
    std::unique_ptr<shell::Shell> m_shell;
    // Null with signed updates switched off.
    std::shared_ptr<updates::Updater> m_updater;
    // Made by the set-up.
    std::shared_ptr<backend::Backend> m_backend;
    // Set by the exit; a start-time download ends when it sees it.
    const std::shared_ptr<std::atomic<bool>> m_stop_download =
        std::make_shared<std::atomic<bool>>(false);
};

}  // namespace velto
