// The shell: the window system, the web context, the windows and the main
// thread's event loop. Built by GuiBuilder from a set-up step and the
// settings the program gives it; runs the loop and offers the steps the
// program's exit is made of.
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

#include "platform/errors.h"
#include "platform/gui/web_window.h"
#include "platform/main_loop_poster.h"
#include "platform/result.h"
#include "platform/scheme_response.h"
#include "platform/task_runtime.h"

namespace velto::gui {

class ColorSchemeFollower;
class Gui;
class WebContext;

// An image in RGBA order, 8 bits a channel, rows from top to bottom.
struct IconPixels {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
};

// What the shell is given by the program that assembles it.
struct GuiSettings {
    // The scheme under which web views load content built into the program,
    // and the function that answers its requests.
    std::string internal_scheme;
    SchemeAnswer internal_answer;
    // Where web views keep site data, caches and the "cookies" file. It is
    // created along with the first window, so an error here, or a directory
    // that cannot be created, fails the creation of that window.
    Result<std::filesystem::path> web_data_dir =
        fail(PlatformError::Io, "no web view data directory was given");
    // Shown by every window that sets no icon of its own; copied by build().
    IconPixels default_icon;
    // Where the internal scheme's requests are answered, off the main
    // thread. It lives as long as the process.
    TaskRuntime* runtime = nullptr;
    // What a restart starts. Resolved once when the program starts: later,
    // an update may have replaced the file the process was started from.
    // Unknown, a requested restart just ends the process.
    std::optional<std::filesystem::path> restart_program;
};

// Runs once on the main thread when the event loop is ready.
using SetupStep = std::function<Result<void>(Gui&)>;

class GuiBuilder {
public:
    // The command line is kept for a restart; the shell itself reads no
    // options from it.
    GuiBuilder(int argc, char** argv);

    void set_setup(SetupStep setup);

    // Starts the window system and installs the default window icon. A
    // window system that cannot start is fatal: "Failed to initialize gtk
    // backend!" and exit status 101. The built shell follows the desktop's
    // colour-scheme preference.
    [[nodiscard]] std::unique_ptr<Gui> build(GuiSettings settings) &&;

private:
    std::vector<std::string> m_args;
    SetupStep m_setup;
};

class Gui {
public:
    ~Gui();
    Gui(const Gui&) = delete;
    Gui& operator=(const Gui&) = delete;

    // The poster every part of the program uses to reach the main thread.
    [[nodiscard]] const SharedMainLoopPoster& poster() const { return m_main; }

    // Builds a window. Main thread.
    [[nodiscard]] Result<WindowHandle> create_window(WindowOptions options);

    // Runs the set-up step once the loop is ready, then the loop until the
    // last window is gone or `quit` is called, then closes the poster: from
    // here nothing posted reaches the main thread. Returns the exit status:
    // 0, or 1 after a failed set-up. The program's exit follows, made of
    // the steps below.
    [[nodiscard]] int run();
    // Ends the loop that `run` runs. Main thread.
    void quit();

    // Exit steps, main thread. Takes every window off the screen at once.
    void hide_windows();
    // Runs the loop's sources until `done` holds, so that the process stays
    // responsive while the exit waits. `done` is looked at after every
    // source that ran and at least every 20 ms, so what makes it hold may
    // happen on any thread.
    void run_until(const std::function<bool()>& done);
    // Destroys every window.
    void close_windows();
    // Starts the program again in place of this process. Never returns.
    [[noreturn]] void start_again() const;

private:
    friend class GuiBuilder;
    Gui(std::vector<std::string> args, SetupStep setup, GuiSettings settings);

    void loop_ready();
    void window_destroyed(WebWindow& window);

    std::vector<std::string> m_args;
    std::optional<std::filesystem::path> m_restart_program;
    SetupStep m_setup;
    TaskRuntime* m_runtime;
    std::string m_internal_scheme;
    // Shared with every internal-scheme request in flight.
    std::shared_ptr<const SchemeAnswer> m_internal_answer;
    Result<std::filesystem::path> m_web_data_dir;
    SharedMainLoopPoster m_main = std::make_shared<MainLoopPoster>();
    std::shared_ptr<GMainLoop> m_loop;
    std::unique_ptr<WebContext> m_web_context;
    std::unique_ptr<ColorSchemeFollower> m_color_scheme;
    std::vector<std::shared_ptr<WebWindow>> m_windows;
    int m_status = 0;
    bool m_exiting = false;
};

}  // namespace velto::gui
