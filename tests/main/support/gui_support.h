// Helpers for tests that drive a real window in this process: spinning the
// main loop until something happens, running scripts in a web view,
// watching its loads, clicking with the real X server, and a loopback HTTP
// server standing in for the Studio backend.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace velto::testing {

// Iterates the default main context until `done` holds or `limit` passes
// (a guard against hanging, not a speed check). Returns done().
bool spin_until(const std::function<bool()>& done,
                std::chrono::seconds limit = std::chrono::seconds(60));

// Runs `script` in the page and returns its result as JSON ("" when the
// script throws).
std::string evaluate(WebKitWebView* view, const std::string& script);

// Records every load event of a web view.
class LoadWatcher {
public:
    explicit LoadWatcher(WebKitWebView* view);
    ~LoadWatcher();
    LoadWatcher(const LoadWatcher&) = delete;
    LoadWatcher& operator=(const LoadWatcher&) = delete;

    // Waits until a load of `uri` has finished.
    bool wait_finished(const std::string& uri);
    [[nodiscard]] const std::vector<std::pair<WebKitLoadEvent, std::string>>& events() const {
        return m_events;
    }

private:
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) noexcept;
    WebKitWebView* m_view;
    gulong m_handler = 0;
    std::vector<std::pair<WebKitLoadEvent, std::string>> m_events;
};

enum class Modifier { None, Ctrl, Shift };

// Why real clicks cannot be made here, if they cannot: they go through the
// X server's pointer, and a Wayland compositor lets no client move its
// pointer (the headless one has none).
std::optional<std::string> clicks_unavailable();

// Clicks the primary button at (x, y) of the window through the X server,
// holding `modifier`, and waits until the click has been sent.
bool click(GtkWindow* window, int x, int y, Modifier modifier = Modifier::None);

// The centre of the element with `id`, in the web view's coordinates.
std::pair<int, int> centre_of(WebKitWebView* view, const std::string& id);

// Records the address of every navigation and new-window decision the web
// views of this process are asked for. It sees each one just before the
// window's own handler decides it, in the same signal emission.
class DecisionLog {
public:
    DecisionLog();
    ~DecisionLog();
    DecisionLog(const DecisionLog&) = delete;
    DecisionLog& operator=(const DecisionLog&) = delete;

    bool wait_for(const std::string& uri);
    [[nodiscard]] const std::vector<std::string>& uris() const { return m_uris; }

private:
    static gboolean on_emission(GSignalInvocationHint*, guint count, const GValue* values,
                                gpointer self) noexcept;
    guint m_signal = 0;
    gulong m_hook = 0;
    std::vector<std::string> m_uris;
};

// Keeps the main loop running for `period`. Only for checking that
// something does NOT happen: a load wrongly let through reaches a loopback
// server within milliseconds, and the period bounds how long to look.
void settle(std::chrono::milliseconds period);

// Visible top-level GTK windows of this process.
int visible_windows();

// An HTTP server on 127.0.0.1 with a fixed set of pages, served from the
// main loop.
class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    void page(const std::string& path, std::string html) { m_pages[path] = std::move(html); }
    [[nodiscard]] std::string origin() const;  // "http://127.0.0.1:<port>"
    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] int requests() const { return m_requests; }

private:
    static void on_request(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                           gpointer self) noexcept;
    SoupServer* m_server;
    int m_port = 0;
    int m_requests = 0;
    std::map<std::string, std::string> m_pages;
};

}  // namespace velto::testing
