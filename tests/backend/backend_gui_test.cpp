// The supervisor with the real shell: a WebKit window under the X server,
// the shell's set-up steps, and real backends: the reference Studio
// backend, or a scripted one for the notices. Each test runs the shell's
// event loop and drives the window from inside it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/backend_state.h"
#include "backend/notices.h"
#include "backend/setup.h"
#include "config/builtin_context.h"
#include "platform/gui/gui.h"
#include "studio/backend_start.h"
#include "studio/errors.h"
#include "studio/gui_settings.h"
#include "studio/main_window.h"
#include "support.h"
#include "support/task_runtime.h"

namespace velto::backend {
namespace {

using namespace std::chrono_literals;

const std::string k_sentence = "Unsigned preview: signed updates are not configured yet.";
const std::string k_status_line = R"({"configured":false,"status":")" + k_sentence + "\"}\n";

// Iterates the main context until `done` holds; false after the test's
// patience runs out.
bool spin_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + test::k_patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr)) g_usleep(2000);
    }
    return true;
}

// Runs `script` in the page; its value, or nothing when it threw.
std::optional<nlohmann::json> evaluate(WebKitWebView* view, const std::string& script) {
    struct Call {
        bool done = false;
        std::optional<nlohmann::json> value;
    } call;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto& call = *static_cast<Call*>(data);
            call.done = true;
            g_autoptr(GError) error = nullptr;
            g_autoptr(JSCValue) value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) return;
            g_autofree char* json = jsc_value_to_json(value, 0);
            if (json != nullptr) call.value = nlohmann::json::parse(json, nullptr, false);
        },
        &call);
    if (!spin_until([&] { return call.done; })) return std::nullopt;
    return call.value;
}

// Waits until `script` yields `expected` in the page.
bool page_shows(WebKitWebView* view, const std::string& script, const nlohmann::json& expected) {
    return spin_until([&] { return evaluate(view, script) == expected; });
}

const std::string k_status_text =
    "document.getElementById('status') && document.getElementById('status').textContent";

// The notice text that `script` sets on the start page.
std::string notice_text(std::string_view script) {
    const auto start = script.find("textContent='") + 13;
    return std::string(script.substr(start, script.size() - start - 1));
}

class BackendWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::setenv("XDG_DATA_HOME", (m_dir.path() / "share").c_str(), 1), 0);
        ASSERT_EQ(::setenv("VELTO_STUDIO_RECORD", record().c_str(), 1), 0);
        auto context = config::make_builtin_context();
        ASSERT_TRUE(context) << context.error().message;
        m_context = *context;
    }

    [[nodiscard]] std::filesystem::path record() const { return m_dir.path() / "received"; }

    // A set-up like the shell's, with the backend's directories from the
    // built-in context.
    [[nodiscard]] gui::SetupStep setup_with_builtin_context() {
        return [this](gui::Gui& shell) -> Result<void> {
            auto data_dir = config::application_data_dir(m_context->config);
            if (!data_dir) return fail(data_dir.error(), "data directory");
            auto resources = config::resource_dir(m_context->package);
            if (!resources) return fail(resources.error(), "resource directory");
            return set_up(shell, *data_dir, *resources, {});
        };
    }

    // A set-up like the shell's, with the resource directory given.
    gui::SetupStep setup_with(std::filesystem::path resources, BackendOptions options) {
        return [this, resources, options](gui::Gui& shell) {
            return set_up(shell, m_dir.path() / "data", resources, options);
        };
    }

    // Runs the shell with `setup` and `drive`, which runs inside the loop once
    // it is ready. Closing the window afterwards ends the run, as the user
    // would; the exit's steps follow: the backend's stop, then the windows
    // go. Returns the shell's exit status.
    int run_shell(gui::SetupStep setup, const std::function<void(WebKitWebView*)>& drive) {
        static char name[] = "backend-gui-test";
        static char* argv[] = {name, nullptr};
        gui::GuiBuilder builder(1, argv);
        // Once the set-up is through, from the loop.
        std::function<void()> ready = [&] {
            auto window = std::dynamic_pointer_cast<gui::WebWindow>(m_window);
            ASSERT_TRUE(window);
            drive(window->web_view());
            if (window->gtk_window() != nullptr) gtk_window_close(window->gtk_window());
        };
        builder.set_setup([&, setup = std::move(setup)](gui::Gui& shell) {
            auto done = setup(shell);
            if (done) {
                g_idle_add(
                    [](gpointer data) noexcept -> gboolean {
                        (*static_cast<std::function<void()>*>(data))();
                        return G_SOURCE_REMOVE;
                    },
                    &ready);
            }
            return done;
        });
        const auto built =
            std::move(builder).build(gui_settings(m_context, velto::testing::test_runtime()));
        m_restart = std::make_unique<RestartRequest>(built->poster(), [&] { built->quit(); });
        const int status = built->run();
        if (m_backend) m_backend->stop();
        built->close_windows();
        return status;
    }

    [[nodiscard]] pid_t backend_pid() const { return m_backend->pid().value_or(-1); }

    test::TempDir m_dir;
    std::shared_ptr<const config::BuiltinContext> m_context;
    WindowHandle m_window;
    std::unique_ptr<RestartRequest> m_restart;
    std::shared_ptr<Backend> m_backend;

private:
    // The steps of the shell's set-up: the window on the start page, the
    // backend's record, the data directory, then the start sequence.
    Result<void> set_up(gui::Gui& shell, const std::filesystem::path& data_dir,
                        const std::filesystem::path& resources, BackendOptions options) {
        auto origin = std::make_shared<BackendOrigin>();
        auto window = create_main_window(shell, origin, {});
        if (!window) return fail(window.error(), "main window");
        m_window = *window;
        m_backend = Backend::create(*window, std::move(origin), backend_update_requests(nullptr),
                                    velto::testing::test_runtime(), shell.poster(), options);
        if (auto created = create_data_dir(data_dir); !created) return created;
        return start_backend(velto::testing::test_runtime(), shell.poster(), *m_restart, nullptr,
                             m_backend, data_dir, backend_path(resources));
    }
};

TEST_F(BackendWindow, ReferenceBackendPageTalksWithTheShellUntilTheWindowCloses) {
    pid_t pid = -1;
    const int status = run_shell(setup_with_builtin_context(), [&](WebKitWebView* view) {
        // From the start page to the backend's page.
        ASSERT_TRUE(spin_until([&] {
            const char* uri = webkit_web_view_get_uri(view);
            return uri != nullptr && std::string_view(uri).starts_with("http://127.0.0.1:");
        }));
        ASSERT_TRUE(
            page_shows(view, "document.getElementById('update-status').textContent", k_sentence));
        EXPECT_EQ(test::read_file(record()), k_status_line);
        pid = backend_pid();

        // "Check for updates" gets a second status message.
        ASSERT_TRUE(evaluate(view, "document.getElementById('check-updates').click(); true"));
        ASSERT_TRUE(test::wait_until(
            [&] { return test::read_file(record()) == k_status_line + k_status_line; }));
        EXPECT_TRUE(page_shows(view, "document.querySelectorAll('#messages li').length", 2));
    });
    EXPECT_EQ(status, 0);
    // Closing the window delivered the stop line once, and the backend ended.
    ASSERT_TRUE(test::wait_until([&] { return !test::process_exists(pid); }));
    EXPECT_EQ(test::read_file(record()), k_status_line + k_status_line + "stop\n");
}

TEST_F(BackendWindow, StoppedNoticeReplacesTheBackendsPageWhenItEnds) {
    const int status = run_shell(setup_with_builtin_context(), [&](WebKitWebView* view) {
        ASSERT_TRUE(
            page_shows(view, "document.getElementById('update-status').textContent", k_sentence));
        ASSERT_EQ(::kill(backend_pid(), SIGKILL), 0);
        EXPECT_TRUE(page_shows(
            view, "document.body.innerHTML",
            "<h1>Studio stopped</h1><p>Close and reopen the app. Your saved settings remain on "
            "this computer.</p>"));
    });
    EXPECT_EQ(status, 0) << "the stop line meets a broken pipe, which is ignored";
}

TEST_F(BackendWindow, StartPageShowsTheLaunchFailureNotice) {
    test::TempDir no_backend;
    const int status = run_shell(setup_with(no_backend.path(), {0ms}), [&](WebKitWebView* view) {
        EXPECT_TRUE(page_shows(view, k_status_text, notice_text(k_launch_failure_notice)))
            << "the start page shows " << evaluate(view, k_status_text).value_or("nothing");
    });
    EXPECT_EQ(status, 0);
}

TEST_F(BackendWindow, StartPageShowsTheSlowStartNotice) {
    test::TempDir resources;
    test::ScriptedBackend backend(resources.path(),
                                  R"({"ready":"http://localhost:8765/"})"
                                  "\n",
                                  test::ScriptedBackend::Output::KeepOpen);
    const int status = run_shell(setup_with(resources.path(), {300ms}), [&](WebKitWebView* view) {
        EXPECT_TRUE(page_shows(view, k_status_text, notice_text(k_slow_start_notice)));
    });
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(test::wait_until([&] { return backend.finished(); }));
    EXPECT_EQ(backend.received(), "stop\n");
}

TEST_F(BackendWindow, StartPageShowsTheStoppedNotice) {
    test::TempDir resources;
    test::ScriptedBackend backend(resources.path(), "", test::ScriptedBackend::Output::Close);
    const int status =
        run_shell(setup_with(resources.path(), {std::chrono::hours(1)}), [&](WebKitWebView* view) {
            EXPECT_TRUE(
                page_shows(view, "document.querySelector('h1').textContent", "Studio stopped"));
            EXPECT_EQ(evaluate(view, k_status_text), nlohmann::json(nullptr))
                << "the start page's body is gone";
        });
    EXPECT_EQ(status, 0);
}

// The stopped notice as the page's body reads it back.
const std::string k_stopped_body =
    "<h1>Studio stopped</h1><p>Close and reopen the app. Your saved settings remain on this "
    "computer.</p>";

// A port on 127.0.0.1 that takes connections and never answers: the kernel
// completes them, and nobody accepts or reads.
class SilentServer {
public:
    SilentServer() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            ::listen(m_fd, 8) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            std::abort();
        }
        m_port = ntohs(address.sin_port);
    }
    ~SilentServer() { close(); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    [[nodiscard]] std::string url() const {
        return "http://127.0.0.1:" + std::to_string(m_port) + "/";
    }

    // Waiting connections are reset, and the port refuses new ones.
    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
    int m_port = 0;
};

std::string ready_line(const std::string& url) {
    return R"({"ready":")" + url + "\"}\n";
}

// Keeps the loop running for `period`, to see that something does NOT
// happen.
void settle(std::chrono::milliseconds period) {
    const auto until = std::chrono::steady_clock::now() + period;
    while (std::chrono::steady_clock::now() < until) {
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr)) g_usleep(2000);
    }
}

// The notice comes up within `bound`, the promptness asked of it.
bool shows_stopped_notice_within(WebKitWebView* view, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (evaluate(view, "document.body && document.body.innerHTML") !=
           nlohmann::json(k_stopped_body)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        settle(20ms);
    }
    return true;
}

TEST_F(BackendWindow, StoppedNoticeStaysWhenTheBackendDiesWhileItsPageLoads) {
    // The backend announces its page and dies at once: its port refuses.
    SilentServer gone;
    gone.close();
    test::TempDir resources;
    test::ScriptedBackend backend(resources.path(), ready_line(gone.url()),
                                  test::ScriptedBackend::Output::Close);
    const int status =
        run_shell(setup_with(resources.path(), {std::chrono::hours(1)}), [&](WebKitWebView* view) {
            EXPECT_TRUE(shows_stopped_notice_within(view, 5s))
                << evaluate(view, "document.body.innerHTML").value_or("");
            // Neither WebKit's error page nor a later request for the page
            // replaces it.
            ASSERT_TRUE(m_window->navigate(gone.url()));
            settle(1000ms);
            EXPECT_EQ(evaluate(view, "document.body.innerHTML"), nlohmann::json(k_stopped_body));
        });
    EXPECT_EQ(status, 0);
}

TEST_F(BackendWindow, StoppedNoticeComesUpWhileTheBackendsPageHangs) {
    SilentServer silent;
    test::TempDir resources;
    test::ScriptedBackend backend(resources.path(), ready_line(silent.url()),
                                  test::ScriptedBackend::Output::KeepOpen);
    const int status =
        run_shell(setup_with(resources.path(), {std::chrono::hours(1)}), [&](WebKitWebView* view) {
            ASSERT_TRUE(spin_until([&] {
                const char* uri = webkit_web_view_get_uri(view);
                return webkit_web_view_is_loading(view) && uri != nullptr && uri == silent.url();
            }));
            ASSERT_EQ(::kill(backend_pid(), SIGKILL), 0);
            EXPECT_TRUE(shows_stopped_notice_within(view, 5s))
                << evaluate(view, "document.body.innerHTML").value_or("");
            // The hanging load's late failure does not replace it.
            silent.close();
            settle(500ms);
            EXPECT_EQ(evaluate(view, "document.body.innerHTML"), nlohmann::json(k_stopped_body));
        });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace velto::backend
