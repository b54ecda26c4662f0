#include "platform/gui/web_window.h"

#include <string_view>

#include "platform/gui/command_bridge.h"
#include "platform/gui/scheme_handler.h"
#include "platform/log.h"

namespace velto::gui {

namespace {

// WebKitGTK 4.1 does not say whether a navigation is the page's own or one
// of its frames', so frames are kept to their page's origin before any
// decision is asked for: WebKit applies this policy to every document and
// blocks a frame or embedded object of another origin without a navigation
// decision. What still reaches a decision from a frame is therefore a
// document of the page's own origin, a document that borrows it, or the
// https form of the page's own http origin, which 'self' also admits.
constexpr const char* k_frame_policy = "frame-src 'self'; object-src 'self'";

// The document the ending script falls back to when the page cannot take it.
constexpr const char* k_empty_document =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head><body></body></html>";

std::string_view uri_of(WebKitNavigationAction* action) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    return uri != nullptr ? uri : "";
}

// about:blank and about:srcdoc documents take the origin of the page that
// asks for them, so they show nothing of anyone else's.
bool borrows_origin(const url::Url& url) {
    return url.scheme() == "about" &&
           (url.pathname_view() == "blank" || url.pathname_view() == "srcdoc");
}

// The https address on the host and port of an http document: the one
// address of another origin that a frame of that document may still ask
// for.
bool is_secure_twin(const url::Url& target, const url::Url& document) {
    return target.scheme() == "https" && document.scheme() == "http" &&
           target.hostname_view() == document.hostname_view() &&
           target.port_number() == document.port_number();
}

using WeakWindow = std::weak_ptr<WebWindow>;

}  // namespace

WebWindow::WebWindow(WindowOptions options, SharedMainLoopPoster main)
    : m_on_navigation(std::move(options.on_navigation)),
      m_on_new_window(std::move(options.on_new_window)),
      m_main(std::move(main)) {}

WebWindow::~WebWindow() {
    // The widgets are still there only if the window was dropped without
    // being destroyed, which happens on the main thread: the shell holds
    // every live window until GTK has destroyed it.
    if (m_view == nullptr) return;
    disconnect_signals();
    gtk_widget_destroy(GTK_WIDGET(m_window));
}

Result<std::shared_ptr<WebWindow>> WebWindow::create(WindowOptions options,
                                                     WebKitWebContext* context,
                                                     std::string internal_scheme,
                                                     SharedMainLoopPoster main) {
    auto start = url::Url::parse(options.url);
    if (!start) return fail(start.error(), "invalid window URL '" + options.url + "'");
    // The origin the internal scheme names in its answers: scheme, host and
    // any non-default port. Written out by hand because URLs of a
    // non-special scheme have no tuple origin.
    std::string origin = std::string(start->scheme()) + "://" + start->host();

    const std::string title = options.title;
    const int width = options.width;
    const int height = options.height;
    std::shared_ptr<WebWindow> window(new WebWindow(std::move(options), std::move(main)));
    window->m_internal_scheme = std::move(internal_scheme);

    GtkWidget* gtk = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(gtk), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(gtk), width, height);
    // Each view has its own content manager, holding the command bridge;
    // the view keeps the manager alive.
    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    install_command_bridge(content);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "is-ephemeral", webkit_web_context_is_ephemeral(context),
                     "web-context", context, "default-content-security-policy", k_frame_policy,
                     "user-content-manager", content, nullptr));
    set_window_origin(WEBKIT_WEB_VIEW(view), std::move(origin));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), window.get());
    g_signal_connect(view, "create", G_CALLBACK(on_create), window.get());
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), window.get());
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), window.get());
    gtk_container_add(GTK_CONTAINER(gtk), view);
    g_signal_connect(gtk, "destroy", G_CALLBACK(on_destroy), window.get());
    window->m_window = GTK_WINDOW(gtk);
    window->m_view = WEBKIT_WEB_VIEW(view);

    const std::string href(start->href());
    window->m_loading = true;
    webkit_web_view_load_uri(window->m_view, href.c_str());
    gtk_widget_show_all(gtk);
    return window;
}

bool WebWindow::post(std::function<void(WebWindow&)> action) {
    if (!m_alive.load()) return false;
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
    webkit_web_view_evaluate_javascript(m_view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool WebWindow::end_on_script(std::string script) {
    return post([script = std::move(script)](WebWindow& window) mutable {
        window.begin_ending_script(std::move(script));
    });
}

bool WebWindow::navigate(std::string url) {
    return post([url = std::move(url)](WebWindow& window) {
        if (window.m_final) {
            log::debug(log::k_platform,
                       "navigation to " + url + " refused: the window has ended on its script");
            return;
        }
        webkit_web_view_load_uri(window.m_view, url.c_str());
    });
}

bool WebWindow::request_focus() {
    return post([](WebWindow& window) {
        // Focus raises a window the user can see; it neither shows a hidden
        // window nor restores a minimised one.
        GtkWidget* widget = GTK_WIDGET(window.m_window);
        GdkWindow* surface = gtk_widget_get_window(widget);
        if (!gtk_widget_get_visible(widget) || surface == nullptr) return;
        if ((gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0) return;
        gtk_window_present(window.m_window);
    });
}

void WebWindow::hide() {
    if (m_window != nullptr) gtk_widget_hide(GTK_WIDGET(m_window));
}

void WebWindow::destroy() {
    if (m_window != nullptr) gtk_widget_destroy(GTK_WIDGET(m_window));
}

bool WebWindow::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
            switch (navigation_verdict(webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision)))) {
                case Verdict::Use:
                    webkit_policy_decision_use(decision);
                    return true;
                case Verdict::Ignore:
                    webkit_policy_decision_ignore(decision);
                    return true;
                case Verdict::LeaveToWebKit:
                    return false;
            }
            return false;
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            new_window_requested(webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
            webkit_policy_decision_ignore(decision);
            return true;
        default:
            return false;
    }
}

WebWindow::Verdict WebWindow::navigation_verdict(WebKitNavigationAction* action) {
    const std::string_view uri = uri_of(action);
    if (m_final) {
        const std::string& allowed =
            m_own_document_requested ? m_own_document_uri : m_awaited_document_uri;
        return !allowed.empty() && uri == allowed ? Verdict::Use : Verdict::Ignore;
    }
    auto target = url::Url::parse(uri);
    // An address that does not parse is left to WebKit, which goes ahead
    // with it.
    if (!target) return Verdict::LeaveToWebKit;
    if (borrows_origin(*target)) return Verdict::Use;
    // Refused without the hook: from a frame it must not reach the
    // browser, and in the page itself it names a port that speaks plain
    // http.
    if (m_document && is_secure_twin(*target, *m_document)) return Verdict::Ignore;
    if (!m_on_navigation) return Verdict::LeaveToWebKit;
    return m_on_navigation(*target) ? Verdict::Use : Verdict::Ignore;
}

void WebWindow::new_window_requested(WebKitNavigationAction* action) {
    // This shell shows one window only, so the request is refused whatever
    // the hook answers; the hook decides what else becomes of the address.
    auto target = url::Url::parse(uri_of(action));
    if (target && m_on_new_window) (void)m_on_new_window(*target);
}

void WebWindow::load_changed(WebKitLoadEvent event) {
    if (event != WEBKIT_LOAD_FINISHED) {
        m_loading = true;
        if (event == WEBKIT_LOAD_COMMITTED) document_committed();
        if (event == WEBKIT_LOAD_STARTED && m_final && !m_own_document_requested &&
            !loading_built_in_content()) {
            // A navigation allowed just before the ending script began has
            // started only now; its document must not replace what the script shows.
            // Built-in content, such as the first page of a window whose
            // load is only now under way, finishes and takes the script.
            load_own_document();
        }
        return;
    }
    // A failed load finishes too, so waiting scripts never wait for ever
    // on a page that will not come.
    m_loading = false;
    auto scripts = std::move(m_waiting_scripts);
    m_waiting_scripts.clear();
    for (auto& script : scripts) run_script(std::move(script));
    // Once the window's own document is on its way, the document still
    // shown is about to go; the script waits for the new one.
    if (m_final && m_own_document_requested == m_own_document_committed) apply_ending_script();
}

void WebWindow::document_committed() {
    const char* uri = webkit_web_view_get_uri(m_view);
    if (m_own_document_requested && uri != nullptr && uri == m_own_document_uri) {
        m_own_document_committed = true;
        return;
    }
    auto committed = url::Url::parse(uri != nullptr ? uri : "");
    if (committed && !borrows_origin(*committed)) m_document = std::move(*committed);
}

void WebWindow::begin_ending_script(std::string script) {
    if (m_final) {
        run_script(std::move(script));
        return;
    }
    m_final = true;
    m_final_script = std::move(script);
    // Unguessable, so that no page can have its own navigation taken for
    // the window's document.
    g_autofree char* token = g_uuid_string_random();
    m_own_document_uri = std::string("about:blank#") + token;
    // A document still loading cannot take the script yet. Content built
    // into the program always finishes, so the script waits for it and
    // takes its styles; any other load may never finish, so it is stopped
    // and the window's own document replaces it.
    if (!m_loading) {
        apply_ending_script();
    } else if (loading_built_in_content()) {
        m_awaited_document_uri = webkit_web_view_get_uri(m_view);
    } else {
        load_own_document();
    }
}

bool WebWindow::loading_built_in_content() const {
    if (m_internal_scheme.empty()) return false;
    const char* uri = webkit_web_view_get_uri(m_view);
    auto loading = url::Url::parse(uri != nullptr ? uri : "");
    return loading && loading->scheme() == m_internal_scheme;
}

// Runs the script in whatever document is shown. Each main-frame load that
// ends afterwards runs it again, so a document that arrives late gets it
// too.
void WebWindow::apply_ending_script() {
    webkit_web_view_evaluate_javascript(
        m_view, m_final_script.data(), static_cast<gssize>(m_final_script.size()), nullptr, nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
            std::unique_ptr<WeakWindow> weak(static_cast<WeakWindow*>(data));
            g_autoptr(GError) error = nullptr;
            g_autoptr(JSCValue) value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            auto self = weak->lock();
            if (value != nullptr || !self || self->m_view == nullptr) return;
            self->ending_script_failed(error != nullptr ? error->message : "no result");
        },
        new WeakWindow(weak_from_this()));
}

void WebWindow::ending_script_failed(std::string_view problem) {
    if (m_own_document_requested) {
        log::debug(log::k_platform, "the ending script did not run: " + std::string(problem));
        return;
    }
    // A document without a body, or one whose load broke off, cannot take
    // the script; an empty document of the window's own can.
    log::debug(log::k_platform, "the page could not take the ending script (" +
                                    std::string(problem) + "); showing it in an empty document");
    load_own_document();
}

void WebWindow::load_own_document() {
    m_own_document_requested = true;
    m_loading = true;
    webkit_web_view_stop_loading(m_view);
    webkit_web_view_load_html(m_view, k_empty_document, m_own_document_uri.c_str());
}

void WebWindow::disconnect_signals() {
    g_signal_handlers_disconnect_by_data(m_view, this);
    g_signal_handlers_disconnect_by_data(m_window, this);
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) noexcept {
    return static_cast<WebWindow*>(self)->decide_policy(decision, type) ? TRUE : FALSE;
}

GtkWidget* WebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                gpointer self) noexcept {
    // Reached by scripts that open windows; links aimed at a new window are
    // refused earlier, as new-window decisions.
    static_cast<WebWindow*>(self)->new_window_requested(action);
    return nullptr;
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) noexcept {
    static_cast<WebWindow*>(self)->load_changed(event);
}

gboolean WebWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error,
                                   gpointer) noexcept {
    // WebKit's own error page would put a raw network message where the
    // page was; the window keeps the document it shows instead.
    log::debug(log::k_platform, std::string("load of ") + (uri != nullptr ? uri : "(none)") +
                                    " failed: " + (error != nullptr ? error->message : "unknown"));
    return TRUE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) noexcept {
    auto keep = static_cast<WebWindow*>(self)->shared_from_this();
    keep->m_alive.store(false);
    keep->disconnect_signals();
    keep->m_window = nullptr;
    keep->m_view = nullptr;
    if (keep->on_destroyed) keep->on_destroyed(*keep);
}

}  // namespace velto::gui
