// The shell's frame with a real window system: the set-up step, the end
// of the loop.
#include "platform/gui/gui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/builtin_context.h"
#include "platform/errors.h"
#include "studio/gui_settings.h"
#include "support/gui_support.h"
#include "support/task_runtime.h"
#include "support/temp_dir.h"

namespace velto::gui {
namespace {

using Log = std::vector<std::string>;

// Runs `step` once from the loop, after what is already queued.
void from_the_loop(std::function<void()>& step) {
    // GLib gets only the address of step, not a copy, so the function object must outlive the
    // callback. Callers keep it in a local variable of the test that lasts until run() has
    // returned.
    g_idle_add(
        [](gpointer data) noexcept -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // Removing the source here is what makes the step run once; otherwise the loop would
            // call it again whenever idle.
            return G_SOURCE_REMOVE;
        },
        &step);
}

// Gives each test a home directory of its own and a context made after the environment points
// there. Tests take a fresh builder and fresh settings for each shell they build.
class ShellRun : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the context and any shell are made, so that code reading these variables from
        // then on finds the temporary directory. The 1 replaces a value that is already set.
        setenv("HOME", m_dir.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (m_dir.path() / "data").c_str(), 1);
        auto context = config::make_builtin_context();
        // A fatal failure in SetUp makes GoogleTest skip the test's body, so no test goes on
        // without a context.
        ASSERT_TRUE(context.has_value());
        m_context = *context;
    }

    GuiBuilder builder() {
        // Static, so that the argument pointers stay valid after the builder is returned. The list
        // ends with a null pointer, as main's does.
        static char name[] = "shell-run-test";
        static char* argv[] = {name, nullptr};
        return GuiBuilder(1, argv);
    }

    // Declared first and so destroyed last, after the context and the log.
    testing::TempDir m_dir;
    GuiSettings settings() { return gui_settings(m_context, velto::testing::test_runtime()); }

    std::shared_ptr<const config::BuiltinContext> m_context;
    Log m_log;
};

// Both ways of ending go through the same steps: the set-up creates the window and queues end, the
// loop runs end, and run() returns 0.
TEST_F(ShellRun, RunsTheSetUpInTheLoopEndsWithTheLastWindowOrQuitAndThenRefusesRequests) {
    struct Case {
        const char* name;
        bool close_window;  // else quit
    };
    for (const Case c : {Case{"the user closes the window", true}, Case{"quit", false}}) {
        SCOPED_TRACE(c.name);
        m_log.clear();
        auto shell_builder = builder();
        WindowHandle window;
        Gui* running = nullptr;
        std::function<void()> end = [&] {
            m_log.push_back("loop");
            if (c.close_window) {
                // Asks for the close as the window's close button would, so the loop ends through
                // the window's closing and not through quit().
                gtk_window_close(static_cast<WebWindow*>(window.get())->gtk_window());
            } else {
                running->quit();
            }
        };
        shell_builder.set_setup([&](Gui& shell) -> Result<void> {
            m_log.push_back("setup");
            WindowOptions options;
            options.url = "velto://localhost/index.html";
            options.title = "Velto Studio";
            auto created = shell.create_window(std::move(options));
            if (!created) return fail(created.error(), "window");
            window = *created;
            running = &shell;
            // Only queued here. The log's order, "setup" before "loop", shows that it ran after
            // the set-up had returned.
            from_the_loop(end);
            return {};
        });
        auto shell = std::move(shell_builder).build(settings());

        EXPECT_EQ(shell->run(), 0);
        EXPECT_EQ(m_log, (Log{"setup", "loop"}));
        // The test's handle keeps the window object alive after the loop has ended, so these calls
        // reach it and must return false.
        EXPECT_FALSE(window->evaluate_script("1"));
        EXPECT_FALSE(window->navigate("velto://localhost/"));
        EXPECT_FALSE(window->request_focus());
        shell->close_windows();
    }
}

TEST_F(ShellRun, AFailedSetUpIsReportedAndEndsTheRun) {
    auto shell_builder = builder();
    shell_builder.set_setup(
        [](Gui&) -> Result<void> { return fail(PlatformError::Io, "no data directory"); });
    auto shell = std::move(shell_builder).build(settings());

    ::testing::internal::CaptureStderr();
    // Only the run is captured, and the text is fetched before the checks so that their own output
    // stays out of it.
    const int status = shell->run();
    const std::string errors = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, 1);
    EXPECT_EQ(errors, "Failed to setup app: no data directory\n");
}

// The order matters: the answer starts and is held, the window closes, the shell and the window
// handle are dropped, and only then is the answer released. It must still find its captured state
// alive.
TEST_F(ShellRun, AnAnswerStillRunningWhenTheShellIsGoneKeepsWhatItCaptured) {
    // Owned by the test, so the answer can read them whatever became of the
    // state it captured.
    struct Flags {
        std::atomic<bool> in_flight{false};
        std::atomic<bool> release{false};
        std::atomic<bool> answered{false};
        std::atomic<bool> captured_gone{false};
        std::atomic<bool> captured_alive_at_answer{false};
        std::atomic<int> status{0};
    };
    struct Captured {
        explicit Captured(Flags& flags) : flags(flags) {}
        // Runs when the last reference to the captured state goes, which makes the moment of its
        // release visible to the test.
        ~Captured() { flags.captured_gone.store(true); }
        Flags& flags;
    };
    auto flags = std::make_shared<Flags>();

    auto shell_settings = settings();
    auto captured = std::make_shared<Captured>(*flags);
    // The init-capture copies the original answer function before the assignment replaces it, so
    // real calls that one and not this wrapper.
    shell_settings.internal_answer = [captured, flags, real = shell_settings.internal_answer](
                                         std::string_view url, std::string_view origin) {
        flags->in_flight.store(true);
        // The limit lets a held answer finish by itself if a failed check ends the test before
        // release is set.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!flags->release.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        flags->captured_alive_at_answer.store(!flags->captured_gone.load());
        auto response = real(url, origin);
        flags->status.store(response.status);
        // Stored last, so that whoever sees answered set also sees the final status and the alive
        // flag.
        flags->answered.store(true);
        return response;
    };
    captured.reset();  // the answer function holds the only reference now

    WindowHandle window;
    // The window closes while the start page's answer is held.
    struct Closer {
        Flags* flags;
        WebWindow* window;
        guint source = 0;
    } closer{flags.get(), nullptr};
    std::function<void()> close_when_held = [&] {
        closer.window = static_cast<WebWindow*>(window.get());
        // Polling from a timer leaves the loop free to load the page while it waits for the answer
        // to start.
        closer.source = g_timeout_add(
            2,
            [](gpointer data) -> gboolean {
                auto& closing = *static_cast<Closer*>(data);
                if (!closing.flags->in_flight.load()) return G_SOURCE_CONTINUE;
                // Returning G_SOURCE_REMOVE destroys the source, so its id is cleared first; the
                // clean-up after run() would otherwise remove an id that is no longer there.
                closing.source = 0;
                gtk_window_close(closing.window->gtk_window());
                return G_SOURCE_REMOVE;
            },
            &closer);
    };
    auto shell_builder = builder();
    shell_builder.set_setup([&](Gui& shell) -> Result<void> {
        WindowOptions options;
        options.url = "velto://localhost/index.html";
        auto created = shell.create_window(std::move(options));
        if (!created) return fail(created.error(), "window");
        window = *created;
        from_the_loop(close_when_held);
        return {};
    });
    auto built = std::move(shell_builder).build(std::move(shell_settings));

    const int status = built->run();
    // If the run ended before the timer fired its close, the source still points at closer on this
    // stack frame and must go.
    if (closer.source != 0) g_source_remove(closer.source);
    ASSERT_EQ(status, 0);
    // Without an answer under way, the checks below would say nothing about its captured state.
    ASSERT_TRUE(flags->in_flight.load());
    built.reset();
    window.reset();
    // The shell is gone but the answer is still held, so the captured state must not have been
    // destroyed yet.
    EXPECT_FALSE(flags->captured_gone.load());

    flags->release.store(true);
    ASSERT_TRUE(testing::spin_until([&] { return flags->answered.load(); }));
    EXPECT_TRUE(flags->captured_alive_at_answer.load());
    EXPECT_EQ(flags->status.load(), 200);
}

}  // namespace
}  // namespace velto::gui
