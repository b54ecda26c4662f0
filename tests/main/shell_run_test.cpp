// The shell's frame with a real window system: facilities in order, run
// events to the facilities before the handler, the set-up step, the exit.
#include "platform/shell/shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/setup.h"
#include "config/builtin_context.h"
#include "main/run_events.h"
#include "main/shell_settings.h"
#include "main/single_instance.h"
#include "main/single_instance_claim.h"
#include "support/gui_support.h"
#include "support/temp_dir.h"

namespace velto::shell {
namespace {

using Log = std::vector<std::string>;

std::string describe(const RunEvent& event) {
    switch (event.kind) {
        case RunEventKind::Ready:
            return "Ready";
        case RunEventKind::ExitRequested:
            return "ExitRequested";
        case RunEventKind::Exit:
            return "Exit";
        case RunEventKind::WindowEvent:
            return (event.window_event == WindowEventKind::CloseRequested ? "CloseRequested "
                                                                          : "Destroyed ") +
                   event.window_label;
    }
    return "?";
}

class Recorder final : public Facility {
public:
    Recorder(std::string name, Log& log, bool fails = false)
        : m_name(std::move(name)), m_log(log), m_fails(fails) {}
    std::string_view name() const override { return m_name; }
    Result<void> init(const AppHandle&) override {
        m_log.push_back("init " + m_name);
        if (m_fails) return fail("refused to start");
        return {};
    }
    void on_run_event(const AppHandle&, const RunEvent& event) override {
        m_log.push_back(m_name + ": " + describe(event));
    }

private:
    std::string m_name;
    Log& m_log;
    bool m_fails;
};

// Whether the session bus knows an owner of `name`, asked over a
// connection of the test's own.
bool bus_name_owned(const std::string& name) {
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) g_variant_get(reply, "(b)", &owned);
    return owned;
}

// Stands in for the updater at the exit: it waits for an install still
// under way, which here only looks at the name on the bus.
class InstallUnderWay final : public Facility {
public:
    InstallUnderWay(std::string bus_name, Log& log) : m_bus_name(std::move(bus_name)), m_log(log) {}
    std::string_view name() const override { return "updater"; }
    Result<void> init(const AppHandle&) override { return {}; }
    void on_run_event(const AppHandle&, const RunEvent& event) override {
        if (event.kind != RunEventKind::Exit) return;
        std::string seen;
        std::thread([&] { seen = bus_name_owned(m_bus_name) ? "held" : "free"; }).join();
        m_log.push_back("install under way: the name is " + seen);
    }

private:
    std::string m_bus_name;
    Log& m_log;
};

class ShellRun : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", m_dir.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (m_dir.path() / "data").c_str(), 1);
        auto context = config::make_builtin_context();
        ASSERT_TRUE(context.has_value());
        m_context = *context;
    }

    ShellBuilder builder() {
        static char name[] = "shell-run-test";
        static char* argv[] = {name, nullptr};
        return ShellBuilder(1, argv);
    }

    RunEventHandler handler() {
        return [this](const AppHandle&, const RunEvent& event) {
            m_log.push_back("handler: " + describe(event));
        };
    }

    testing::TempDir m_dir;
    ShellSettings settings() { return shell_settings(m_context); }

    std::shared_ptr<const config::BuiltinContext> m_context;
    Log m_log;
};

TEST_F(ShellRun, InitialisesFacilitiesInOrderAndStopsAtTheFirstFailure) {
    auto shell_builder = builder();
    for (const auto& [name, fails] :
         {std::pair{"first", false}, {"second", true}, {"third", false}}) {
        shell_builder.add_facility(std::make_unique<Recorder>(name, m_log, fails));
    }
    auto built = std::move(shell_builder).build(settings());
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message, "second: refused to start");
    EXPECT_EQ(m_log, (Log{"init first", "init second"}));
}

TEST_F(ShellRun, ReportsEveryEventToTheFacilitiesFirstAndRefusesRequestsAfterTheLoop) {
    auto shell_builder = builder();
    shell_builder.add_facility(std::make_unique<Recorder>("guard", m_log));
    shell_builder.add_facility(std::make_unique<Recorder>("opener", m_log));
    WindowHandle window;
    shell_builder.set_setup([&](Shell& shell) -> Result<void> {
        m_log.push_back("setup");
        WindowOptions options;
        options.label = "main";
        options.url = "velto://localhost/index.html";
        options.title = "Velto Studio";
        auto created = shell.create_window(std::move(options));
        if (!created) return fail(created.error().message);
        window = *created;
        return {};
    });
    auto built = std::move(shell_builder).build(settings());
    ASSERT_TRUE(built.has_value());
    auto& shell = **built;

    bool accepted_at_exit = true;
    const int status = shell.run([&](const AppHandle& app, const RunEvent& event) {
        handler()(app, event);
        // The user closes the window once everything is up.
        if (event.kind == RunEventKind::Ready) {
            g_idle_add(
                [](gpointer data) -> gboolean {
                    gtk_window_close(static_cast<WebWindow*>(data)->gtk_window());
                    return G_SOURCE_REMOVE;
                },
                window.get());
        }
        if (event.kind == RunEventKind::Exit) accepted_at_exit = window->evaluate_script("1");
    });

    EXPECT_EQ(status, 0);
    EXPECT_EQ(
        m_log,
        (Log{"init guard", "init opener", "setup", "guard: Ready", "opener: Ready",
             "handler: Ready", "guard: CloseRequested main", "opener: CloseRequested main",
             "handler: CloseRequested main", "guard: Destroyed main", "opener: Destroyed main",
             "handler: Destroyed main", "guard: ExitRequested", "opener: ExitRequested",
             "handler: ExitRequested", "guard: Exit", "opener: Exit", "handler: Exit"}));
    EXPECT_FALSE(accepted_at_exit);
    EXPECT_FALSE(window->navigate("velto://localhost/"));
    EXPECT_FALSE(window->request_focus());
}

TEST_F(ShellRun, TheInstanceNameIsHeldThroughTheWholeExitAndGivenBackLast) {
    const std::string identifier = "test.velto.exit-order";
    const std::string bus_name = single_instance_names(identifier).bus_name;
    auto claim = claim_single_instance(identifier, {"shell-run-test"});
    ASSERT_NE(claim, nullptr) << "no session bus";

    // A backend that keeps what it is told.
    const auto resources = m_dir.path() / "resources";
    const auto received = m_dir.path() / "received";
    std::filesystem::create_directories(resources / "python");
    std::ofstream(resources / "python" / "velto-studio")
        << "#!/bin/sh\nexec cat > '" << received.string() << "'\n";
    std::filesystem::permissions(resources / "python" / "velto-studio",
                                 std::filesystem::perms::owner_all);

    // In the shell's order: the guard first, the updater after it.
    auto shell_builder = builder();
    shell_builder.add_facility(
        std::make_unique<SingleInstanceGuard>(std::move(claim), [](const AppHandle&) {}));
    shell_builder.add_facility(std::make_unique<InstallUnderWay>(bus_name, m_log));
    std::shared_ptr<backend::Backend> backend;
    std::shared_ptr<WebWindow> window;
    shell_builder.set_setup([&](Shell& shell) -> Result<void> {
        WindowOptions options;
        options.label = "main";
        options.url = "velto://localhost/index.html";
        auto created = shell.create_window(std::move(options));
        if (!created) return fail(created.error().message);
        window = std::dynamic_pointer_cast<WebWindow>(*created);
        auto started =
            backend::setup_backend_at(shell.handle(), *created, std::make_shared<BackendOrigin>(),
                                      m_dir.path() / "data", resources);
        backend = shell.handle().state().try_get<backend::Backend>();
        return started;
    });
    auto built = std::move(shell_builder).build(settings());
    ASSERT_TRUE(built.has_value()) << built.error().message;

    // The window closes once the backend runs.
    struct Closer {
        const std::shared_ptr<backend::Backend>* backend;
        const std::shared_ptr<WebWindow>* window;
        guint source = 0;
    } closer{&backend, &window};
    const int status = (*built)->run([&](const AppHandle& app, const RunEvent& event) {
        handle_run_event(app, event);
        if (event.kind == RunEventKind::Exit) {
            m_log.push_back(std::string("backend told to stop: the name is ") +
                            (bus_name_owned(bus_name) ? "held" : "free"));
        }
        if (event.kind != RunEventKind::Ready) return;
        closer.source = g_timeout_add(
            5,
            [](gpointer data) noexcept -> gboolean {
                auto& closing = *static_cast<Closer*>(data);
                if (!*closing.backend || !(*closing.backend)->pid()) return G_SOURCE_CONTINUE;
                closing.source = 0;
                gtk_window_close((*closing.window)->gtk_window());
                return G_SOURCE_REMOVE;
            },
            &closer);
    });
    if (closer.source != 0) g_source_remove(closer.source);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(m_log, (Log{"install under way: the name is held",
                          "backend told to stop: the name is held"}));
    EXPECT_FALSE(bus_name_owned(bus_name));
    // The line written while the name was still held reached the backend.
    const auto told = [&] {
        std::ifstream in(received);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    EXPECT_TRUE(testing::spin_until([&] { return told() == "stop\n"; })) << told();
}

TEST_F(ShellRun, AFailedSetUpIsReportedAndEndsTheRunWithoutReady) {
    auto shell_builder = builder();
    shell_builder.add_facility(std::make_unique<Recorder>("guard", m_log));
    shell_builder.set_setup([](Shell&) -> Result<void> { return fail("no data directory"); });
    auto built = std::move(shell_builder).build(settings());
    ASSERT_TRUE(built.has_value());

    ::testing::internal::CaptureStderr();
    const int status = (*built)->run(handler());
    const std::string errors = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, 1);
    EXPECT_EQ(errors, "Failed to setup app: no data directory\n");
    EXPECT_EQ(m_log, (Log{"init guard", "guard: Exit", "handler: Exit"}));
}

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
        ~Captured() { flags.captured_gone.store(true); }
        Flags& flags;
    };
    auto flags = std::make_shared<Flags>();

    auto shell_settings = settings();
    auto captured = std::make_shared<Captured>(*flags);
    shell_settings.internal_answer = [captured, flags, real = shell_settings.internal_answer](
                                         std::string_view url, std::string_view origin) {
        flags->in_flight.store(true);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!flags->release.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        flags->captured_alive_at_answer.store(!flags->captured_gone.load());
        auto response = real(url, origin);
        flags->status.store(response.status);
        flags->answered.store(true);
        return response;
    };
    captured.reset();  // the answer function holds the only reference now

    auto shell_builder = builder();
    WindowHandle window;
    shell_builder.set_setup([&](Shell& shell) -> Result<void> {
        WindowOptions options;
        options.label = "main";
        options.url = "velto://localhost/index.html";
        auto created = shell.create_window(std::move(options));
        if (!created) return fail(created.error().message);
        window = *created;
        return {};
    });
    auto built = std::move(shell_builder).build(std::move(shell_settings));
    ASSERT_TRUE(built.has_value());

    // The window closes while the start page's answer is held.
    struct Closer {
        Flags* flags;
        WebWindow* window;
        guint source = 0;
    } closer{flags.get(), nullptr};
    const int status = (*built)->run([&](const AppHandle&, const RunEvent& event) {
        if (event.kind != RunEventKind::Ready) return;
        closer.window = static_cast<WebWindow*>(window.get());
        closer.source = g_timeout_add(
            2,
            [](gpointer data) -> gboolean {
                auto& closing = *static_cast<Closer*>(data);
                if (!closing.flags->in_flight.load()) return G_SOURCE_CONTINUE;
                closing.source = 0;
                gtk_window_close(closing.window->gtk_window());
                return G_SOURCE_REMOVE;
            },
            &closer);
    });
    if (closer.source != 0) g_source_remove(closer.source);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(flags->in_flight.load());
    built->reset();
    window.reset();
    EXPECT_FALSE(flags->captured_gone.load());

    flags->release.store(true);
    ASSERT_TRUE(testing::spin_until([&] { return flags->answered.load(); }));
    EXPECT_TRUE(flags->captured_alive_at_answer.load());
    EXPECT_EQ(flags->status.load(), 200);
}

}  // namespace
}  // namespace velto::shell
