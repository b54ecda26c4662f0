// A top-level window holding one web view. Requests from any thread go
// through the main thread; the hooks decide the navigations that may be the
// window's own and every request for a new window.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/main_loop_poster.h"
#include "platform/result.h"
#include "platform/url/url.h"
#include "platform/window_port.h"

namespace velto::gui {

// Both hooks run on the main thread and answer allow (true) or refuse.
using NavigationHook = std::function<bool(const url::Url&)>;
using NewWindowHook = std::function<bool(const url::Url&)>;

struct WindowOptions {
    std::string url;
    std::string title;
    int width = 800;
    int height = 600;
    NavigationHook on_navigation;
    NewWindowHook on_new_window;
};

class WebWindow final : public WindowPort, public std::enable_shared_from_this<WebWindow> {
public:
    // Builds and shows the window and starts loading its URL. Main thread.
    // `internal_scheme` is the scheme the context answers from the program
    // itself; empty when there is none.
    [[nodiscard]] static Result<std::shared_ptr<WebWindow>> create(WindowOptions options,
                                                                   WebKitWebContext* context,
                                                                   std::string internal_scheme,
                                                                   SharedMainLoopPoster main);
    ~WebWindow() override;

    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    bool evaluate_script(std::string script) override;
    bool navigate(std::string url) override;
    bool request_focus() override;
    bool end_on_script(std::string script) override;

    // Main thread only; null once the window is destroyed.
    [[nodiscard]] GtkWindow* gtk_window() const { return m_window; }
    [[nodiscard]] WebKitWebView* web_view() const { return m_view; }
    // Takes the window off the screen at once, leaving it alive. Main
    // thread.
    void hide();
    void destroy();

    // Called on the main thread with the window's own events.
    std::function<void(WebWindow&)> on_destroyed;

private:
    enum class Verdict { Use, Ignore, LeaveToWebKit };

    WebWindow(WindowOptions options, SharedMainLoopPoster main);

    bool post(std::function<void(WebWindow&)> action);
    [[nodiscard]] bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    [[nodiscard]] Verdict navigation_verdict(WebKitNavigationAction* action);
    void new_window_requested(WebKitNavigationAction* action);
    void run_script(std::string script);
    void load_changed(WebKitLoadEvent event);
    void document_committed();

    // The ending script: once begun, the window takes no other page, and
    // every main-frame load that still ends gets the script again.
    void begin_ending_script(std::string script);
    void apply_ending_script();
    void ending_script_failed(std::string_view problem);
    void load_own_document();
    // Whether the load under way is of the internal scheme, which the
    // program answers itself and always in full.
    [[nodiscard]] bool loading_built_in_content() const;
    void disconnect_signals();

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self) noexcept;
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action,
                                gpointer self) noexcept;
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) noexcept;
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, char* uri, GError* error,
                                   gpointer self) noexcept;
    static void on_destroy(GtkWidget*, gpointer self) noexcept;

    std::string m_internal_scheme;
    NavigationHook m_on_navigation;
    NewWindowHook m_on_new_window;
    SharedMainLoopPoster m_main;
    std::atomic<bool> m_alive{true};
    GtkWindow* m_window = nullptr;    // owned by GTK's list of top-level windows
    WebKitWebView* m_view = nullptr;  // owned by the window
    // Scripts posted while a document loads wait for it: run at once, they
    // would reach the outgoing document and be lost with it.
    bool m_loading = false;
    std::vector<std::string> m_waiting_scripts;
    // The address of the last document committed in the main frame that
    // has an origin of its own (about:blank and about:srcdoc borrow one).
    std::optional<url::Url> m_document;

    bool m_final = false;
    std::string m_final_script;
    // The address of the window's own empty document: once it is asked
    // for, the only navigation let through.
    std::string m_own_document_uri;
    bool m_own_document_requested = false;
    bool m_own_document_committed = false;
    // The built-in document whose load was under way when the ending script
    // began: it may go on to take the script.
    std::string m_awaited_document_uri;
};

}  // namespace velto::gui
