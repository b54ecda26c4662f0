// The shell: assembled by ShellBuilder from facilities, a set-up step and
// the built-in context; runs the main thread's event loop and reports run
// events, first to the facilities in their order, then to the handler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>

#include "platform/app_handle.h"
#include "platform/result.h"
#include "platform/shell/facility.h"
#include "platform/shell/main_thread.h"
#include "platform/shell/run_event.h"
#include "platform/shell/web_window.h"

namespace velto::config {
struct BuiltinContext;
}

namespace velto::shell {

class Shell;
class WebContext;

// Runs once on the main thread when the event loop is ready.
using SetupStep = std::function<Result<void>(Shell&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;

class ShellBuilder {
public:
    // The command line is kept for a restart; the shell itself reads no
    // options from it.
    ShellBuilder(int argc, char** argv);

    void add_facility(std::unique_ptr<Facility> facility);
    void set_setup(SetupStep setup);

    // Starts the window system, installs the default window icon and then
    // initialises the facilities in registration order; the first facility
    // that fails stops the build with its error. A window system that cannot
    // start is fatal: "Failed to initialize gtk backend!" and exit status 101.
    [[nodiscard]] Result<std::unique_ptr<Shell>> build(
        std::shared_ptr<const config::BuiltinContext> context) &&;

private:
    std::vector<std::string> m_args;
    std::vector<std::unique_ptr<Facility>> m_facilities;
    SetupStep m_setup;
};

class Shell {
public:
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    [[nodiscard]] const AppHandle& handle() const { return m_app; }

    // Builds a window and registers it under its label. Main thread.
    [[nodiscard]] Result<WindowHandle> create_window(WindowOptions options);

    // Runs the event loop until the last window is gone or an exit is
    // requested, delivers the exit event, cleans up and, when a restart was
    // requested, starts the program again. Returns the exit status: 0, or 1
    // after a failed set-up.
    [[nodiscard]] int run(RunEventHandler handler);

private:
    friend class ShellBuilder;
    Shell(AppHandle app, std::vector<std::string> args,
          std::vector<std::unique_ptr<Facility>> facilities, SetupStep setup);

    void deliver(const RunEvent& event);
    void loop_ready();
    void window_destroyed(WebWindow& window);
    void install_exit_hook();

    AppHandle m_app;
    std::vector<std::string> m_args;
    std::vector<std::unique_ptr<Facility>> m_facilities;
    SetupStep m_setup;
    RunEventHandler m_handler;
    SharedMainThread m_main = std::make_shared<MainThread>();
    std::shared_ptr<GMainLoop> m_loop;
    std::unique_ptr<WebContext> m_web_context;
    std::vector<std::shared_ptr<WebWindow>> m_windows;
    int m_status = 0;
    bool m_exiting = false;
};

}  // namespace velto::shell
