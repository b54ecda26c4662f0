// What the harnesses share: each assembles the real shell and drives it
// from outside, as the user, an install or a later launch would.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include <gtk/gtk.h>

#include "config/builtin_context.h"
#include "studio/studio_shell.h"

namespace velto::harness {

// The real assembly, or the end of the harness with `status`.
inline std::unique_ptr<StudioShell> assemble_or_exit(Launch launch, int status) {
    auto context = config::make_builtin_context();
    if (!context) std::exit(status);
    auto studio = StudioShell::assemble(std::move(launch), *context);
    if (!studio) {
        std::fprintf(stderr, "%s\n", studio.error().message.c_str());
        std::exit(status);
    }
    return std::move(*studio);
}

// Main thread: runs `step` with the main window once the set-up has shown
// it.
inline void when_window_shown(std::function<void(GtkWindow*)> step) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 5,
        [](gpointer data) noexcept -> gboolean {
            GList* windows = gtk_window_list_toplevels();
            GtkWindow* shown = nullptr;
            for (GList* at = windows; at != nullptr; at = at->next) {
                if (gtk_widget_get_visible(GTK_WIDGET(at->data))) shown = GTK_WINDOW(at->data);
            }
            g_list_free(windows);
            if (shown == nullptr) return G_SOURCE_CONTINUE;
            (*static_cast<std::function<void(GtkWindow*)>*>(data))(shown);
            return G_SOURCE_REMOVE;
        },
        new std::function<void(GtkWindow*)>(std::move(step)),
        [](gpointer data) noexcept { delete static_cast<std::function<void(GtkWindow*)>*>(data); });
}

// Any thread: waits, at most 20 seconds, until the exit has begun, which
// the install counter tells by taking no more installs.
inline bool wait_for_exit(updates::InstallCounter& installs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!installs.try_begin()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace velto::harness
