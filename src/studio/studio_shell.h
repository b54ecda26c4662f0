// The assembled shell: every part of the program, made in one place in the
// order in which they need each other, then the start sequence, the exit
// and the restart. Who needs whom is written here and nowhere else:
//   - the task runtime, made first, runs all work off the main thread: the
//     internal scheme's answers, the start sequence, the backend's update
//     runs;
//   - the shell (window system, web context, event loop) needs the built-in
//     context's settings and the runtime;
//   - the updater needs the program path, the package type and the
//     install counter the exit waits on;
//   - the main window needs the backend's origin and the link opener;
//   - the backend needs the window, the origin, the poster to the main loop
//     and the update run it starts when the Studio asks for a check;
//   - the start sequence runs the update run at start, showing its download
//     on the start page, then the backend's launch; a run that installed
//     asks the restart request instead;
//   - the exit needs the shell, the installs, the backend, the
//     single-instance name, the flag that ends a start-time download and
//     the restart request.
#pragma once

#include <atomic>
#include <memory>

#include "backend/backend_state.h"
#include "config/builtin_context.h"
#include "platform/gui/gui.h"
#include "platform/result.h"
#include "platform/task_runtime.h"
#include "studio/launch.h"
#include "studio/restart_request.h"
#include "updates/install_counter.h"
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

    // Runs the event loop, then the exit, then the restart when an install
    // asked for one. Never returns.
    [[noreturn]] void run();

    // What the exit waits for; every install is counted here.
    [[nodiscard]] updates::InstallCounter& installs() { return m_installs; }
    // What an install asks for once it has replaced the program.
    [[nodiscard]] RestartRequest& restart_request() { return *m_restart; }

private:
    StudioShell(Launch launch, std::shared_ptr<const config::BuiltinContext> context);

    // Main thread, once the loop runs: the window on the start page, the
    // backend's record, the data directory, then the start sequence.
    [[nodiscard]] Result<void> set_up(gui::Gui& shell);
    // Main thread: raises the main window, when it exists yet.
    void focus_main_window() const;

    const std::shared_ptr<const config::BuiltinContext> m_context;
    // Its workers are detached and may still run while the process exits,
    // so it is never destroyed.
    TaskRuntime& m_runtime;
    Launch m_launch;
    std::unique_ptr<gui::Gui> m_shell;
    std::unique_ptr<RestartRequest> m_restart;
    updates::InstallCounter m_installs;
    // Null with signed updates switched off.
    std::shared_ptr<updates::Updater> m_updater;
    // Made by the set-up.
    WindowHandle m_window;
    std::shared_ptr<backend::Backend> m_backend;
    // Set by the exit; a start-time download ends when it sees it.
    const std::shared_ptr<std::atomic<bool>> m_stop_download =
        std::make_shared<std::atomic<bool>>(false);
};

}  // namespace velto
