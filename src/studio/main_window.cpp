/*
 * Describes the main window, opening on the internal start page, and wires its two link hooks to
 * the policy functions.
 */
#include "studio/main_window.h"

#include <string>

#include "config/builtin_context.h"

namespace velto {

Result<WindowHandle> create_main_window(gui::Gui& shell, SharedBackendOrigin origin,
                                        BrowserOpener opener) {
    gui::WindowOptions options;
    options.url = std::string(config::k_internal_origin) + "/index.html";
    options.title = k_main_window_title;
    options.width = k_main_window_width;
    options.height = k_main_window_height;
    // Shares the origin object, so each navigation is judged by what it holds then, not at
    // creation.
    options.on_navigation = [origin = std::move(origin), opener](const url::Url& url) {
        return decide_navigation(url, *origin, opener);
    };
    options.on_new_window = [opener](const url::Url& url) {
        return decide_new_window(url, opener);
    };
    return shell.create_window(std::move(options));
}

}  // namespace velto
