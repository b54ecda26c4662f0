// Loads of the backend's page that fail or never end, and the stopped
// notice, which must come up promptly whatever the page is doing and then
// stay for the rest of the run.
#include <gio/gio.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "backend/notices.h"
#include "main_window_fixture.h"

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
void backend_output_ends(shell::WebWindow& window) {
    bool accepted = false;
    std::thread([&] {
        accepted = window.show_final_notice(std::string(backend::k_stopped_notice));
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

INSTANTIATE_TEST_SUITE_P(Loads, MainWindowStoppedNotice,
                         ::testing::Values(StalledLoad{"NeverAnswered", "", false},
                                           StalledLoad{"ConnectionReset", "", true},
                                           StalledLoad{"CommittedWithoutABody", k_half_page,
                                                       false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velto
