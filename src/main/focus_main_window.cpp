#include "main/focus_main_window.h"

#include "platform/log.h"

namespace velto {

void focus_main_window(const AppHandle& app) {
    // Before set-up has made the window there is nothing to focus, and the
    // launch that asked has already gone.
    auto window = app.get_window("main");
    if (!window) return;
    if (!window->request_focus()) log::debug(log::k_main, "the focus request was not delivered");
}

}  // namespace velto
