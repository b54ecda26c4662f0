// The shell follows the desktop's colour-scheme preference: GTK is told to
// prefer its dark theme when the desktop portal says so, at start and on
// every change. A stand-in portal on this test's own session bus plays the
// desktop; each test starts one and kills it, taking its name with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "config/builtin_context.h"
#include "platform/gui/gobject_ptr.h"
#include "platform/gui/gui.h"
#include "platform/gui/web_window.h"
#include "platform/gui/window_system.h"
#include "studio/gui_settings.h"
#include "studio/main_window.h"
#include "support/gui_support.h"
#include "support/task_runtime.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using namespace std::chrono_literals;
using gui::GObjectPtr;

constexpr const char* k_prefer_dark = "gtk-application-prefer-dark-theme";
constexpr auto k_limit = std::chrono::seconds(20);

bool dark() {
    gboolean value = FALSE;
    g_object_get(gtk_settings_get_default(), k_prefer_dark, &value, nullptr);
    return value != FALSE;
}

void set_dark(bool value) {
    g_object_set(gtk_settings_get_default(), k_prefer_dark, value ? TRUE : FALSE, nullptr);
}

// Every value GTK's setting takes from now on, in order.
class DarkLog {
public:
    DarkLog() : m_last(dark()) {
        m_handler = g_signal_connect(gtk_settings_get_default(),
                                     (std::string("notify::") + k_prefer_dark).c_str(),
                                     G_CALLBACK(&DarkLog::on_notify), this);
    }
    ~DarkLog() { g_signal_handler_disconnect(gtk_settings_get_default(), m_handler); }
    DarkLog(const DarkLog&) = delete;
    DarkLog& operator=(const DarkLog&) = delete;

    [[nodiscard]] const std::vector<bool>& values() const { return m_values; }

private:
    static void on_notify(GObject*, GParamSpec*, gpointer self) noexcept {
        auto* log = static_cast<DarkLog*>(self);
        const bool now = dark();
        if (now == log->m_last) return;
        log->m_last = now;
        log->m_values.push_back(now);
    }

    bool m_last;
    gulong m_handler = 0;
    std::vector<bool> m_values;
};

// The stand-in portal as a child process: its output lines are collected
// from the main loop, and lines sent to it are its orders.
class PortalStandIn {
public:
    PortalStandIn(const std::string& mode, const std::string& value) {
        GError* error = nullptr;
        m_process.reset(
            g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                           G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                             &error, VELTO_PORTAL_STAND_IN, mode.c_str(), value.c_str(), nullptr));
        if (!m_process) {
            ADD_FAILURE() << "cannot start the stand-in portal: " << error->message;
            g_clear_error(&error);
            return;
        }
        m_output->stream.reset(
            g_data_input_stream_new(g_subprocess_get_stdout_pipe(m_process.get())));
        Output::read_next(new std::shared_ptr<Output>(m_output));
    }

    ~PortalStandIn() {
        g_cancellable_cancel(m_output->cancellable.get());
        if (!m_process) return;
        g_subprocess_force_exit(m_process.get());
        GError* error = nullptr;
        if (!g_subprocess_wait(m_process.get(), nullptr, &error)) {
            ADD_FAILURE() << "the stand-in portal was not reaped: " << error->message;
            g_clear_error(&error);
        }
    }

    PortalStandIn(const PortalStandIn&) = delete;
    PortalStandIn& operator=(const PortalStandIn&) = delete;

    // Waits until the stand-in owns the portal's name.
    bool ready() { return wait_for("ready"); }

    bool wait_for(const std::string& line) {
        return testing::spin_until(
            [&] {
                const auto& lines = m_output->lines;
                return std::find(lines.begin(), lines.end(), line) != lines.end();
            },
            k_limit);
    }

    void send(const std::string& line) {
        ASSERT_TRUE(m_process);
        const std::string text = line + "\n";
        GError* error = nullptr;
        if (!g_output_stream_write_all(g_subprocess_get_stdin_pipe(m_process.get()), text.data(),
                                       text.size(), nullptr, nullptr, &error)) {
            ADD_FAILURE() << "cannot tell the stand-in portal '" << line << "': " << error->message;
            g_clear_error(&error);
        }
    }

private:
    // Shared with the read under way, which may finish after the stand-in
    // object is gone.
    struct Output {
        GObjectPtr<GDataInputStream> stream;
        GObjectPtr<GCancellable> cancellable{g_cancellable_new()};
        std::vector<std::string> lines;

        static void read_next(std::shared_ptr<Output>* holder) {
            Output& output = **holder;
            g_data_input_stream_read_line_async(
                output.stream.get(), G_PRIORITY_DEFAULT, output.cancellable.get(),
                [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
                    auto* held = static_cast<std::shared_ptr<Output>*>(data);
                    g_autofree char* line = g_data_input_stream_read_line_finish(
                        G_DATA_INPUT_STREAM(source), result, nullptr, nullptr);
                    if (line == nullptr || g_cancellable_is_cancelled((*held)->cancellable.get())) {
                        delete held;
                        return;
                    }
                    (*held)->lines.emplace_back(line);
                    read_next(held);
                },
                holder);
        }
    };

    GObjectPtr<GSubprocess> m_process;
    std::shared_ptr<Output> m_output = std::make_shared<Output>();
};

class ColorScheme : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", m_dir.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (m_dir.path() / "data").c_str(), 1);
        auto context = config::make_builtin_context();
        ASSERT_TRUE(context.has_value()) << context.error().message;
        m_context = *context;
    }

    // Builds the shell with GTK's setting at `initial` beforehand, as the
    // user's own GTK settings might have it.
    void build_shell(bool initial) {
        char name[] = "color-scheme-test";
        char* argv[] = {name, nullptr};
        gui::GuiBuilder builder(1, argv);
        gui::start_window_system_or_exit();
        set_dark(initial);
        m_shell = std::move(builder).build(gui_settings(m_context, velto::testing::test_runtime()));
    }

    // The main window on its start page, shown.
    void open_main_window() {
        auto window = create_main_window(*m_shell, std::make_shared<BackendOrigin>(), {});
        ASSERT_TRUE(window.has_value()) << window.error().message;
        m_window = std::dynamic_pointer_cast<gui::WebWindow>(*window);
        ASSERT_NE(m_window, nullptr);
        testing::LoadWatcher loads(m_window->web_view());
        ASSERT_TRUE(loads.wait_finished("velto://localhost/index.html"));
        ASSERT_TRUE(testing::spin_until([&] { return window_shown(); }));
    }

    bool window_shown() const {
        return m_window != nullptr && gtk_widget_get_mapped(GTK_WIDGET(m_window->gtk_window()));
    }

    testing::TempDir m_dir;
    std::shared_ptr<const config::BuiltinContext> m_context;
    std::unique_ptr<gui::Gui> m_shell;
    std::shared_ptr<gui::WebWindow> m_window;
};

struct StartCase {
    const char* name;
    const char* mode;   // the stand-in's: see tools/portal_stand_in.cpp
    const char* value;  // the colour scheme it serves
    bool dark;
};

void PrintTo(const StartCase& c, std::ostream* out) {
    *out << c.name;
}

class ColorSchemeAtStart : public ColorScheme, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ColorSchemeAtStart, IsReadFromThePortal) {
    const StartCase& c = GetParam();
    PortalStandIn portal(c.mode, c.value);
    ASSERT_TRUE(portal.ready());
    // GTK's setting starts at the other value, so every case has to change
    // it.
    ASSERT_NO_FATAL_FAILURE(build_shell(!c.dark));
    EXPECT_TRUE(testing::spin_until([&] { return dark() == c.dark; }, k_limit));
}

INSTANTIATE_TEST_SUITE_P(
    Portal, ColorSchemeAtStart,
    ::testing::Values(StartCase{"PreferDark", "current", "u:1", true},
                      StartCase{"NoPreference", "current", "u:0", false},
                      StartCase{"PreferLight", "current", "u:2", false},
                      StartCase{"UnknownValue", "current", "u:3", false},
                      StartCase{"ValueOfAnotherType", "current", "s:1", false},
                      StartCase{"ReplyWithoutVariant", "wrong-reply", "u:1", false},
                      StartCase{"OldReadPreferDark", "old", "u:1", true},
                      StartCase{"OldReadNoPreference", "old", "u:0", false}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

TEST_F(ColorScheme, ChangesAreFollowedWhileTheWindowIsOpen) {
    PortalStandIn portal("current", "u:1");
    ASSERT_TRUE(portal.ready());
    ASSERT_NO_FATAL_FAILURE(build_shell(false));
    ASSERT_NO_FATAL_FAILURE(open_main_window());
    ASSERT_TRUE(testing::spin_until([] { return dark(); }, k_limit));

    // Each round ends with two changes from the portal itself, the first
    // of them to the value GTK already has: a signal that is not the
    // portal's colour scheme but was taken for it would show as an extra
    // value in the log.
    DarkLog log;
    portal.send("change org.example.other color-scheme u:0");
    portal.send("change org.freedesktop.appearance contrast u:0");
    portal.send("impostor org.freedesktop.appearance color-scheme u:0");
    portal.send("change org.freedesktop.appearance color-scheme u:1");
    portal.send("change org.freedesktop.appearance color-scheme u:0");
    EXPECT_TRUE(testing::spin_until([] { return !dark(); }, k_limit));

    portal.send("change org.example.other color-scheme u:1");
    portal.send("change org.freedesktop.appearance contrast u:1");
    portal.send("impostor org.freedesktop.appearance color-scheme u:1");
    portal.send("change org.freedesktop.appearance color-scheme u:2");
    portal.send("change org.freedesktop.appearance color-scheme u:1");
    EXPECT_TRUE(testing::spin_until([] { return dark(); }, k_limit));

    // A value of another type is no dark preference.
    portal.send("change org.freedesktop.appearance color-scheme s:1");
    EXPECT_TRUE(testing::spin_until([] { return !dark(); }, k_limit));

    EXPECT_EQ(log.values(), (std::vector<bool>{false, true, false}));
    EXPECT_TRUE(window_shown());
}

TEST_F(ColorScheme, WithoutAPortalTheDefaultStaysAndTheShellRuns) {
    // As if the user's GTK settings asked for the dark theme.
    ASSERT_NO_FATAL_FAILURE(build_shell(true));
    DarkLog log;
    ASSERT_NO_FATAL_FAILURE(open_main_window());
    // The bus answers at once that nobody owns the portal's name; the
    // window took far longer to show than that.
    testing::settle(250ms);
    EXPECT_TRUE(dark());
    EXPECT_TRUE(log.values().empty());

    // A portal that turns up later is still listened to.
    PortalStandIn portal("current", "u:0");
    ASSERT_TRUE(portal.ready());
    portal.send("change org.freedesktop.appearance color-scheme u:0");
    EXPECT_TRUE(testing::spin_until([] { return !dark(); }, k_limit));
    EXPECT_TRUE(window_shown());
}

TEST_F(ColorScheme, FollowingEndsWithTheShell) {
    // The portal never answers the read, which is still waiting when the
    // shell goes.
    PortalStandIn portal("silent", "u:0");
    ASSERT_TRUE(portal.ready());
    ASSERT_NO_FATAL_FAILURE(build_shell(false));
    ASSERT_TRUE(portal.wait_for("read ReadOne"));
    portal.send("change org.freedesktop.appearance color-scheme u:1");
    ASSERT_TRUE(testing::spin_until([] { return dark(); }, k_limit));

    m_shell.reset();
    DarkLog log;
    portal.send("change org.freedesktop.appearance color-scheme u:0");
    testing::settle(300ms);
    EXPECT_TRUE(dark());
    EXPECT_TRUE(log.values().empty());
}

}  // namespace
}  // namespace velto
