/*
 * Waiting here means turning the default GLib main context on the calling thread through
 * spin_until, because WebKit results, GTK signals, child exits and HTTP requests are all
 * dispatched from that context. Callbacks store what they learn in a local variable or an object's
 * member, and the waiting predicate reads it between iterations, so no locking is used.
 * LoadWatcher, DecisionLog and LoopbackServer register their own address as callback data and undo
 * that in their destructors, so they must stay at one address while registered.
 */
#include "support/gui_support.h"

#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace velto::testing {

bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The limit is checked only between iterations, so a callback that blocks is not cut short by
    // it.
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        // Sleeps a millisecond only when nothing is queued: an idle wait leaves the processor
        // alone, while a backlog is worked off without pauses.
        if (!g_main_context_pending(nullptr)) g_usleep(1000);
    }
    // Asks once more, so a condition met by the last iteration counts even if the deadline has
    // passed. The predicate therefore runs at least twice and must tolerate repeated calls.
    return done();
}

std::string evaluate(WebKitWebView* view, const std::string& script) {
    struct Call {
        std::optional<std::string> result;
    } call;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto& call = *static_cast<Call*>(data);
            g_autoptr(GError) error = nullptr;
            g_autoptr(JSCValue) value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            // A failed evaluation still sets the result, because the wait below ends on any value,
            // not on a non-empty one.
            if (value == nullptr) {
                call.result = "";
                return;
            }
            g_autofree char* json = jsc_value_to_json(value, 0);
            // JSON has no form for undefined, so a null conversion is recorded as that word. A
            // string result keeps its JSON quotes: a script giving ok returns "ok" with the quotes
            // included.
            call.result = json != nullptr ? json : "undefined";
        },
        &call);
    spin_until([&] { return call.result.has_value(); });
    return call.result.value_or("");
}

LoadWatcher::LoadWatcher(WebKitWebView* view) : m_view(view) {
    m_handler = g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
}

LoadWatcher::~LoadWatcher() {
    if (m_view != nullptr && WEBKIT_IS_WEB_VIEW(m_view))
        g_signal_handler_disconnect(m_view, m_handler);
}

void LoadWatcher::on_load_changed(WebKitWebView* view, WebKitLoadEvent event,
                                  gpointer self) noexcept {
    const char* uri = webkit_web_view_get_uri(view);
    // The address is read when the event fires, so events of one redirected load can carry
    // different addresses. It is copied because the string belongs to the view.
    static_cast<LoadWatcher*>(self)->m_events.emplace_back(event, uri != nullptr ? uri : "");
}

bool LoadWatcher::wait_finished(const std::string& uri) {
    return spin_until([&] {
        // Searches the whole history, so a load that finished before this call satisfies it at
        // once, and a repeated load of the same address is not told apart from the first.
        for (const auto& [event, loaded] : m_events) {
            if (event == WEBKIT_LOAD_FINISHED && loaded == uri) return true;
        }
        return false;
    });
}

std::optional<std::string> clicks_unavailable() {
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) return std::nullopt;
    return "real clicks need the X server's pointer; this display is not X11";
}

bool click(GtkWindow* window, int x, int y, Modifier modifier) {
    // Needs an X11 display and a realized window, since the X window id comes from its GdkWindow;
    // check clicks_unavailable first.
    const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window)));
    std::vector<std::string> args{"xdotool"};
    const char* key = modifier == Modifier::Ctrl    ? "ctrl"
                      : modifier == Modifier::Shift ? "shift"
                                                    : nullptr;
    // One xdotool call carries the whole sequence, for example keydown ctrl, mousemove, click 1,
    // keyup ctrl, so the modifier is down before the click and released after it.
    if (key != nullptr) args.insert(args.end(), {"keydown", key});
    args.insert(args.end(), {"mousemove", "--window", std::to_string(xid), std::to_string(x),
                             std::to_string(y), "click", "1"});
    if (key != nullptr) args.insert(args.end(), {"keyup", key});
    std::vector<char*> argv;
    // The pointers refer to the characters inside args, which must not change from here until the
    // spawn.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    GPid pid = 0;
    // The child watch below has to collect the exit status itself, so GLib must be told not to
    // reap the child.
    constexpr auto flags =
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
    if (!g_spawn_async(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, &pid, nullptr))
        return false;
    std::optional<int> status;
    g_child_watch_add(
        pid, [](GPid, gint code, gpointer data) { *static_cast<std::optional<int>*>(data) = code; },
        &status);
    spin_until([&] { return status.has_value(); });
    // An unset status compares unequal to 0, so a timeout counts as failure, just like a non-zero
    // exit.
    return status == 0;
}

std::pair<int, int> centre_of(WebKitWebView* view, const std::string& id) {
    // Both coordinates travel in one number, which spares parsing a JSON object: a centre at (412,
    // 87) comes back as 41200087, and division and remainder by 100000 restore 412 and 87. This
    // holds while neither is negative and y is below 100000. A missing element makes the script
    // throw, and the empty result reads as (0, 0).
    const auto json = evaluate(view, "(() => { const r = document.getElementById('" + id +
                                         "').getBoundingClientRect();"
                                         " return Math.round(r.left + r.width / 2) * 100000 +"
                                         " Math.round(r.top + r.height / 2); })()");
    const long packed = std::atol(json.c_str());
    return {static_cast<int>(packed / 100000), static_cast<int>(packed % 100000)};
}

DecisionLog::DecisionLog() {
    // The signal exists once the class does.
    g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
    m_signal = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    // An emission hook hears the signal from all web views, including ones created later, where an
    // ordinary handler would be tied to one view.
    m_hook = g_signal_add_emission_hook(m_signal, 0, on_emission, this, nullptr);
}

DecisionLog::~DecisionLog() {
    g_signal_remove_emission_hook(m_signal, m_hook);
}

gboolean DecisionLog::on_emission(GSignalInvocationHint*, guint count, const GValue* values,
                                  gpointer self) noexcept {
    // Returning TRUE keeps the hook installed; FALSE would remove it after this emission. The
    // values are the view, the decision and its type, in that order.
    if (count < 3) return TRUE;
    const auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2]));
    // Response decisions are a different class, so they must be left out before the navigation
    // cast below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return TRUE;
    auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(g_value_get_object(&values[1]));
    auto* action = webkit_navigation_policy_decision_get_navigation_action(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    static_cast<DecisionLog*>(self)->m_uris.emplace_back(uri != nullptr ? uri : "");
    return TRUE;
}

bool DecisionLog::wait_for(const std::string& uri) {
    return spin_until([&] { return std::find(m_uris.begin(), m_uris.end(), uri) != m_uris.end(); });
}

void settle(std::chrono::milliseconds period) {
    const auto until = std::chrono::steady_clock::now() + period;
    // The default limit of spin_until still applies, so a period above 60 seconds is cut to that.
    spin_until([&] { return std::chrono::steady_clock::now() >= until; });
}

int visible_windows() {
    int count = 0;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(item->data))) ++count;
    }
    // Frees only the list; the windows in it belong to GTK.
    g_list_free(windows);
    return count;
}

LoopbackServer::LoopbackServer() : m_server(soup_server_new(nullptr, nullptr)) {
    soup_server_add_handler(m_server, nullptr, on_request, this, nullptr);
    g_autoptr(GError) error = nullptr;
    // Port 0 lets the system pick a free port, so several servers can run side by side; the chosen
    // one is read back from the server's address list.
    if (!soup_server_listen_local(m_server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) std::abort();
    GSList* uris = soup_server_get_uris(m_server);
    m_port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

LoopbackServer::~LoopbackServer() {
    soup_server_disconnect(m_server);
    g_object_unref(m_server);
}

std::string LoopbackServer::origin() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void LoopbackServer::on_request(SoupServer*, SoupServerMessage* message, const char* path,
                                GHashTable*, gpointer self) noexcept {
    auto& server = *static_cast<LoopbackServer*>(self);
    // Counted before the lookup, so requests answered with 404 are included.
    ++server.m_requests;
    auto found = server.m_pages.find(path);
    if (found == server.m_pages.end()) {
        soup_server_message_set_status(message, 404, nullptr);
        return;
    }
    soup_server_message_set_status(message, 200, nullptr);
    // The body is copied, so page() may replace the text while a response is still being sent.
    soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY, found->second.data(),
                                     found->second.size());
}

}  // namespace velto::testing
