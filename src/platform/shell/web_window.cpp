/*
 * Ties a GTK window holding one WebKit view to a shared object. Requests such as running a script
 * or navigating go through post, which queues them for the main thread and drops them if the
 * window has gone by then. In the other direction, GTK and WebKit signals reach static handlers
 * that get the object as a raw pointer and call its hooks. Scripts wait while a page loads and run
 * when the load finishes. The destroy signal ends the cycle by clearing the widget pointers that
 * the other methods test.
 */
#include "platform/shell/web_window.h"

#include "platform/shell/scheme_handler.h"

namespace velto::shell {

namespace {

Result<url::Url> url_of(WebKitNavigationAction* action) {
    // The URI may be null, and a string must not be built from a null pointer, so an empty one is
    // parsed instead.
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return url::Url::parse(uri != nullptr ? uri : "");
}

}  // namespace

WebWindow::WebWindow(WindowOptions options, SharedMainThread main)
    : m_label(std::move(options.label)),
      m_on_navigation(std::move(options.on_navigation)),
      m_on_new_window(std::move(options.on_new_window)),
      m_main(std::move(main)) {}

Result<std::shared_ptr<WebWindow>> WebWindow::create(WindowOptions options,
                                                     WebKitWebContext* context,
                                                     SharedMainThread main) {
    // Parsed before any widget exists, so a bad URL returns an error with nothing to tear down.
    auto start = url::Url::parse(options.url);
    if (!start) return fail("invalid window URL '" + options.url + "': " + start.error().message);
    // The origin the internal scheme names in its answers: scheme, host and
    // any non-default port. Written out by hand because URLs of a
    // non-special scheme have no tuple origin.
    std::string origin = std::string(start->scheme()) + "://" + start->host();

    // Copied out first because options is moved into the window below, while the title and size
    // are needed after that.
    const std::string title = options.title;
    const int width = options.width;
    const int height = options.height;
    // The object must be owned by a shared_ptr from the start: post relies on weak_from_this and
    // on_destroy on shared_from_this.
    std::shared_ptr<WebWindow> window(new WebWindow(std::move(options), std::move(main)));

    GtkWidget* gtk = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(gtk), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(gtk), width, height);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    set_window_origin(WEBKIT_WEB_VIEW(view), std::move(origin));
    // The handlers receive a bare pointer that holds no reference, so the object has to stay alive
    // for as long as the widgets can emit signals.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), window.get());
    g_signal_connect(view, "create", G_CALLBACK(on_create), window.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window.get());
    gtk_container_add(GTK_CONTAINER(gtk), view);
    g_signal_connect(gtk, "delete-event", G_CALLBACK(on_delete), window.get());
    g_signal_connect(gtk, "destroy", G_CALLBACK(on_destroy), window.get());
    window->m_window = GTK_WINDOW(gtk);
    window->m_view = WEBKIT_WEB_VIEW(view);

    const std::string href(start->href());
    // Set by hand before the load is requested, so a script that arrives before the first load
    // signal is queued rather than run in the empty view.
    window->m_loading = true;
    webkit_web_view_load_uri(window->m_view, href.c_str());
    gtk_widget_show_all(gtk);
    return window;
}

bool WebWindow::post(std::function<void(WebWindow&)> action) {
    // A quick refusal only: the window can still be destroyed between this test and the moment the
    // action runs, which is why the action tests again.
    if (!m_alive.load()) return false;
    // The weak pointer keeps a queued action from prolonging the window's life. True means that
    // the action was queued, not that it has run or will find a window.
    return m_main->post([weak = weak_from_this(), action = std::move(action)] {
        auto self = weak.lock();
        if (self && self->m_view != nullptr) action(*self);
    });
}

bool WebWindow::evaluate_script(std::string script) {
    return post([script = std::move(script)](WebWindow& window) mutable {
        window.run_script(std::move(script));
    });
}

void WebWindow::run_script(std::string script) {
    if (m_loading) {
        m_waiting_scripts.push_back(std::move(script));
        return;
    }
    // The length is passed explicitly, and no callback is given, so neither the script's result
    // nor an error in it is reported to the caller.
    webkit_web_view_evaluate_javascript(m_view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool WebWindow::navigate(std::string url) {
    return post([url = std::move(url)](WebWindow& window) {
        webkit_web_view_load_uri(window.m_view, url.c_str());
    });
}

bool WebWindow::request_focus() {
    return post([](WebWindow& window) {
        // Focus raises a window the user can see; it neither shows a hidden
        // window nor restores a minimised one.
        GtkWidget* widget = GTK_WIDGET(window.m_window);
        GdkWindow* surface = gtk_widget_get_window(widget);
        // A widget has no GdkWindow until it is realised, so the null test must come before the
        // state is read.
        if (!gtk_widget_get_visible(widget) || surface == nullptr) return;
        if ((gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0) return;
        gtk_window_present(window.m_window);
    });
}

void WebWindow::destroy() {
    // Destroying the widget emits "destroy", whose handler nulls m_window; a second call therefore
    // does nothing.
    if (m_window != nullptr) gtk_widget_destroy(GTK_WIDGET(m_window));
}

// Returns true when the decision has been settled here with use or ignore, and false to leave it
// to WebKit's default handling.
bool WebWindow::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            auto target = url_of(action);
            // An address that does not parse is left to WebKit, which
            // goes ahead with it.
            if (!target || !m_on_navigation) return false;
            if (m_on_navigation(*target)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return true;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            new_window_requested(webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
            webkit_policy_decision_ignore(decision);
            return true;
        default:
            return false;
    }
}

void WebWindow::new_window_requested(WebKitNavigationAction* action) {
    // This shell shows one window only, so the request is refused whatever
    // the hook answers; the hook decides what else becomes of the address.
    auto target = url_of(action);
    if (target && m_on_new_window) (void)m_on_new_window(*target);
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) noexcept {
    return static_cast<WebWindow*>(self)->decide_policy(decision, type) ? TRUE : FALSE;
}

// Returning null tells WebKit that no view was made for the request, so no window opens.
GtkWidget* WebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                gpointer self) noexcept {
    // Reached by scripts that open windows; links aimed at a new window are
    // refused earlier, as new-window decisions.
    static_cast<WebWindow*>(self)->new_window_requested(action);
    return nullptr;
}

// Started, redirected and committed all count as loading. A new load therefore closes the gate
// again, and later scripts wait for the new page.
void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) noexcept {
    auto* window = static_cast<WebWindow*>(self);
    if (event != WEBKIT_LOAD_FINISHED) {
        window->m_loading = true;
        return;
    }
    // A failed load finishes too, so waiting scripts never wait for ever
    // on a page that will not come.
    window->m_loading = false;
    // The loading flag is already false here, otherwise run_script would put each script straight
    // back in the queue. Taking the queue out first also keeps the loop off the vector that
    // run_script appends to.
    auto scripts = std::move(window->m_waiting_scripts);
    window->m_waiting_scripts.clear();
    for (auto& script : scripts) window->run_script(std::move(script));
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) noexcept {
    auto* window = static_cast<WebWindow*>(self);
    if (window->on_close_requested) window->on_close_requested(*window);
    // FALSE lets GTK go on to destroy the window, so the hook is told of the close but cannot stop
    // it through a return value.
    return FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) noexcept {
    // Holds a reference until the handler returns, since on_destroyed may drop the last other one
    // while its own object is still in use.
    auto keep = static_cast<WebWindow*>(self)->shared_from_this();
    // The state is cleared before the hook runs, so that a post made from inside it is already
    // refused.
    keep->m_alive.store(false);
    keep->m_window = nullptr;
    keep->m_view = nullptr;
    if (keep->on_destroyed) keep->on_destroyed(*keep);
}

}  // namespace velto::shell
