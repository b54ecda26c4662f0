// Loads of the backend's page that fail or never end, and the stopped
// notice, which must come up promptly whatever the page is doing and then
// stay for the rest of the run; over the start page, in its style.
#include <gio/gio.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "backend/notices.h"
#include "main_window_fixture.h"
#include "support/task_runtime.h"

namespace velto {
namespace {

using namespace std::chrono_literals;

const std::string k_notice_body =
    "\"<h1>Studio stopped</h1><p>Close and reopen the app. Your saved settings remain on this "
    "computer.</p>\"";

// A server on 127.0.0.1 that accepts connections and never answers, after
// sending `first_bytes` if there are any. reset() drops the connections with
// a reset and closes the port, as a backend that dies would.
class StallingServer {
public:
    explicit StallingServer(std::string first_bytes = {})
        : m_first_bytes(std::move(first_bytes)), m_service(g_socket_service_new()) {
        g_autoptr(GInetAddress) loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        g_autoptr(GSocketAddress) address = g_inet_socket_address_new(loopback, 0);
        g_autoptr(GSocketAddress) bound = nullptr;
        if (!g_socket_listener_add_address(G_SOCKET_LISTENER(m_service), address,
                                           G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr,
                                           &bound, nullptr)) {
            std::abort();
        }
        m_port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
        g_signal_connect(m_service, "incoming", G_CALLBACK(on_incoming), this);
        g_socket_service_start(m_service);
    }

    ~StallingServer() {
        reset();
        g_signal_handlers_disconnect_by_data(m_service, this);
        g_object_unref(m_service);
    }

    StallingServer(const StallingServer&) = delete;
    StallingServer& operator=(const StallingServer&) = delete;

    [[nodiscard]] std::string origin() const {
        return "http://127.0.0.1:" + std::to_string(m_port);
    }
    [[nodiscard]] std::size_t connections() const { return m_connections.size(); }

    void reset() {
        for (GSocketConnection* connection : m_connections) {
            const linger abort{1, 0};
            const int fd = g_socket_get_fd(g_socket_connection_get_socket(connection));
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
            g_object_unref(connection);
        }
        m_connections.clear();
        g_socket_service_stop(m_service);
        g_socket_listener_close(G_SOCKET_LISTENER(m_service));
    }

private:
    static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*,
                                gpointer self) noexcept {
        auto& server = *static_cast<StallingServer*>(self);
        server.m_connections.push_back(G_SOCKET_CONNECTION(g_object_ref(connection)));
        if (!server.m_first_bytes.empty()) {
            // A few bytes on a fresh connection: the socket buffer takes them.
            (void)g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)),
                                            server.m_first_bytes.data(),
                                            server.m_first_bytes.size(), nullptr, nullptr, nullptr);
        }
        return TRUE;
    }

    std::string m_first_bytes;
    GSocketService* m_service;
    int m_port = 0;
    std::vector<GSocketConnection*> m_connections;
};

// What the output reader does when the backend's output ends: it asks from
// its own thread.
void backend_output_ends(gui::WebWindow& window) {
    bool accepted = false;
    std::thread([&] {
        accepted = window.end_on_script(std::string(backend::k_stopped_notice));
    }).join();
    EXPECT_TRUE(accepted);
}

TEST_F(MainWindow, AFailedLoadLeavesTheShownDocumentInPlace) {
    m_backend.page("/", "<!doctype html><p id=mark>backend page</p>");
    announce_and_show(m_backend.origin() + "/");

    // The backend announces a port that has gone again.
    StallingServer gone;
    gone.reset();
    m_origin->text = gone.origin();
    const auto starts = load_starts();
    ASSERT_TRUE(m_window->navigate(gone.origin() + "/"));
    ASSERT_TRUE(testing::spin_until([&] {
        return load_starts() > starts && m_loads->events().back().first == WEBKIT_LOAD_FINISHED;
    }));

    // WebKit's error page would load within this time.
    testing::settle(500ms);
    EXPECT_EQ(testing::evaluate(m_view, "document.getElementById('mark').textContent"),
              "\"backend page\"");
}

struct StalledLoad {
    const char* name;
    std::string first_bytes;  // what the server sends before it stalls
    bool reset;               // whether the connection is then reset
};

class MainWindowStoppedNotice : public MainWindow,
                                public ::testing::WithParamInterface<StalledLoad> {};

TEST_P(MainWindowStoppedNotice, ComesUpDuringTheLoadAndNothingReplacesIt) {
    StallingServer stalled(GetParam().first_bytes);
    const std::string page = stalled.origin() + "/";
    m_origin->text = stalled.origin();
    ASSERT_TRUE(m_window->navigate(page));
    ASSERT_TRUE(testing::spin_until([&] {
        const auto& events = m_loads->events();
        const auto wanted =
            GetParam().first_bytes.empty() ? WEBKIT_LOAD_STARTED : WEBKIT_LOAD_COMMITTED;
        return stalled.connections() > 0 &&
               std::find(events.begin(), events.end(), std::pair{wanted, page}) != events.end();
    }));

    backend_output_ends(*m_window);
    if (GetParam().reset) stalled.reset();
    // The bound is the promptness asked for, with room for a slow machine.
    EXPECT_TRUE(testing::spin_until([&] { return body() == k_notice_body; }, 5s))
        << "the page shows " << body();

    // Pages the backend could show before are refused now, whether the
    // shell or a page asks for them.
    m_backend.page("/", "<!doctype html>backend page");
    m_origin->text = m_backend.origin();
    ASSERT_TRUE(m_window->navigate(m_backend.origin() + "/"));
    testing::evaluate(m_view, "location.href = '" + m_backend.origin() + "/'");
    testing::settle(500ms);
    EXPECT_EQ(m_backend.requests(), 0);
    EXPECT_EQ(body(), k_notice_body);
}

// The start of a page without its body, long enough to pass content
// sniffing, so that WebKit commits the document and then waits.
const std::string k_half_page =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n"
    "<!doctype html><html><head><title>half a page</title><!--" +
    std::string(1024, '-') + "-->";

void PrintTo(const StalledLoad& load, std::ostream* out) {
    *out << load.name;
}

// What the style sheet makes of a heading, a paragraph and the body, as
// JSON.
constexpr const char* k_styles =
    "(() => { const pick = (element, names) => { const style = getComputedStyle(element);"
    " return names.map(name => name + ': ' + style[name]); };"
    " return [pick(document.body, ['backgroundColor', 'color', 'maxWidth', 'paddingTop']),"
    " pick(document.querySelector('h1'), ['fontSize', 'fontFamily', 'color']),"
    " pick(document.querySelector('p'), ['color', 'lineHeight'])]; })()";

// Holds every answer of the internal scheme until it is opened.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened_changed;
    bool opened = false;
    std::atomic<bool> asked{false};

    void open() {
        std::lock_guard lock(mutex);
        opened = true;
        opened_changed.notify_all();
    }
    void wait() {
        asked.store(true);
        std::unique_lock lock(mutex);
        opened_changed.wait_for(lock, std::chrono::minutes(1), [&] { return opened; });
    }
};

// When the backend's output ends, as seen from the start page's load.
enum class StopsAt { BeforeTheLoadStarts, WhileTheAnswerIsHeld };

void PrintTo(StopsAt when, std::ostream* out) {
    *out << (when == StopsAt::BeforeTheLoadStarts ? "BeforeTheLoadStarts" : "WhileTheAnswerIsHeld");
}

class StartPageStoppedNotice : public ::testing::TestWithParam<StopsAt> {};

TEST_P(StartPageStoppedNotice, TakesTheStartPageStyle) {
    testing::TempDir dir;
    setenv("HOME", dir.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    auto context = config::make_builtin_context();
    ASSERT_TRUE(context.has_value()) << context.error().message;
    auto settings = gui_settings(*context, velto::testing::test_runtime());
    auto gate = std::make_shared<Gate>();
    settings.internal_answer = [gate, real = settings.internal_answer](std::string_view url,
                                                                       std::string_view origin) {
        gate->wait();
        return real(url, origin);
    };
    char name[] = "start-page-notice-test";
    char* argv[] = {name, nullptr};
    auto built = gui::GuiBuilder(1, argv).build(std::move(settings));
    auto& shell = *built;

    auto created = create_main_window(shell, std::make_shared<BackendOrigin>(), {});
    ASSERT_TRUE(created.has_value()) << created.error().message;
    auto window = std::dynamic_pointer_cast<gui::WebWindow>(*created);
    testing::LoadWatcher loads(window->web_view());
    if (GetParam() == StopsAt::WhileTheAnswerIsHeld) {
        ASSERT_TRUE(testing::spin_until([&] { return gate->asked.load(); }));
    }

    // The window takes the request before the start page arrives.
    backend_output_ends(*window);
    bool taken = false;
    g_idle_add(
        [](gpointer flag) noexcept -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &taken);
    ASSERT_TRUE(testing::spin_until([&] { return taken; }));
    if (GetParam() == StopsAt::BeforeTheLoadStarts) {
        ASSERT_TRUE(loads.events().empty()) << "the load started first";
        ASSERT_TRUE(testing::spin_until([&] { return gate->asked.load(); }));
    }
    gate->open();
    EXPECT_TRUE(testing::spin_until([&] {
        return testing::evaluate(window->web_view(),
                                 "document.body ? document.body.innerHTML : null") == k_notice_body;
    }));

    // The start page as it comes, in a window of its own, for comparison.
    gui::WindowOptions options;
    options.url = k_start_page;
    auto reference = shell.create_window(std::move(options));
    ASSERT_TRUE(reference.has_value()) << reference.error().message;
    auto* reference_view = std::dynamic_pointer_cast<gui::WebWindow>(*reference)->web_view();
    testing::LoadWatcher reference_loads(reference_view);
    ASSERT_TRUE(reference_loads.wait_finished(k_start_page));

    ASSERT_EQ(testing::evaluate(reference_view, "document.styleSheets.length"), "1");
    const auto start_page_style = testing::evaluate(reference_view, k_styles);
    EXPECT_EQ(testing::evaluate(window->web_view(), k_styles), start_page_style);
    EXPECT_EQ(testing::evaluate(window->web_view(), "location.href"),
              std::string("\"") + k_start_page + "\"");
}

INSTANTIATE_TEST_SUITE_P(BackendStops, StartPageStoppedNotice,
                         ::testing::Values(StopsAt::BeforeTheLoadStarts,
                                           StopsAt::WhileTheAnswerIsHeld),
                         [](const auto& info) { return ::testing::PrintToString(info.param); });

INSTANTIATE_TEST_SUITE_P(Loads, MainWindowStoppedNotice,
                         ::testing::Values(StalledLoad{"NeverAnswered", "", false},
                                           StalledLoad{"ConnectionReset", "", true},
                                           StalledLoad{"CommittedWithoutABody", k_half_page,
                                                       false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto
