// The shell: assembled by ShellBuilder from facilities, a set-up step and
// the settings the program gives it; runs the main thread's event loop and
// reports run events, first to the facilities in their order, then to the
// handler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <glib.h>

#include "platform/app_handle.h"
#include "platform/main_thread.h"
#include "platform/result.h"
#include "platform/scheme_response.h"
#include "platform/shell/facility.h"
#include "platform/shell/run_event.h"
#include "platform/shell/web_window.h"

namespace velto::shell {

class ColorSchemeFollower;
class Shell;
class WebContext;

// An image in RGBA order, 8 bits a channel, rows from top to bottom.
struct IconPixels {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
};

// What the shell is given by the program that assembles it.
struct ShellSettings {
    // The scheme under which web views load content built into the program,
    // and the function that answers its requests.
    std::string internal_scheme;
    SchemeAnswer internal_answer;
    // Where web views keep site data, caches and the "cookies" file. It is
    // created along with the first window, so an error here, or a directory
    // that cannot be created, fails the creation of that window.
    Result<std::filesystem::path> web_data_dir = fail("no web view data directory was given");
    // Shown by every window that sets no icon of its own; copied by build().
    IconPixels default_icon;
    // What a restart starts. Resolved once when the program starts: later,
    // an update may have replaced the file the process was started from.
    // Unknown, a requested restart just ends the process.
    std::optional<std::filesystem::path> restart_program;
};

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
    // The built shell follows the desktop's colour-scheme preference.
    [[nodiscard]] Result<std::unique_ptr<Shell>> build(ShellSettings settings) &&;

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
    // requested, delivers the exit event, cleans up, lets the facilities
    // finish their exit and, when a restart was requested by then, starts
    // the program again from this thread. Returns the exit status: 0, or 1
    // after a failed set-up.
    [[nodiscard]] int run(RunEventHandler handler);

private:
    friend class ShellBuilder;
    Shell(AppHandle app, std::vector<std::string> args,
          std::vector<std::unique_ptr<Facility>> facilities, SetupStep setup,
          ShellSettings settings);

    void deliver(const RunEvent& event);
    void loop_ready();
    void window_destroyed(WebWindow& window);
    void install_exit_hook();

    AppHandle m_app;
    std::vector<std::string> m_args;
    std::optional<std::filesystem::path> m_restart_program;
    std::vector<std::unique_ptr<Facility>> m_facilities;
    SetupStep m_setup;
    std::string m_internal_scheme;
    // Shared with every internal-scheme request in flight.
    std::shared_ptr<const SchemeAnswer> m_internal_answer;
    Result<std::filesystem::path> m_web_data_dir;
    RunEventHandler m_handler;
    SharedMainThread m_main = std::make_shared<MainThread>();
    std::shared_ptr<GMainLoop> m_loop;
    std::unique_ptr<WebContext> m_web_context;
    std::unique_ptr<ColorSchemeFollower> m_color_scheme;
    std::vector<std::shared_ptr<WebWindow>> m_windows;
    int m_status = 0;
    bool m_exiting = false;
};

}  // namespace velto::shell
