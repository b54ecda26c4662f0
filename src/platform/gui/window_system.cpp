/*
 * Tries to start GTK and, when that fails, reads the two display variables to give a reason before
 * the process exits.
 */
#include "platform/gui/window_system.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtk/gtk.h>

#include "platform/gui/start_refusal.h"

namespace velto::gui {
namespace {

std::string display_problem() {
    const char* display = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
        return "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
    }
    std::string problem = "cannot open display";
    // With only WAYLAND_DISPLAY set, the text ends without a display name.
    if (display != nullptr && *display != '\0') problem += std::string(" ") + display;
    return problem;
}

}  // namespace

void start_window_system_or_exit() {
    // Failure comes back as false, so the message and exit status are chosen here.
    if (gtk_init_check(nullptr, nullptr)) return;
    std::fprintf(stderr, "%s: %s\n", k_window_system_refusal, display_problem().c_str());
    std::exit(k_start_failure_status);
}

}  // namespace velto::gui
