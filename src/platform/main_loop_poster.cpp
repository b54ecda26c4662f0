#include "platform/main_loop_poster.h"

#include <glib.h>

#include <atomic>

namespace velto {

namespace {

// The hand-over through GLib's main context is synchronised by GLib's own
// locks, which thread checkers built into this program cannot see; the
// release and acquire on `posted` make the same order explicit to them.
struct Posted {
    explicit Posted(std::function<void()> work) : task(std::move(work)) {
        posted.store(true, std::memory_order_release);
    }
    std::function<void()> task;
    std::atomic<bool> posted{false};
};

gboolean run_task(gpointer data) noexcept {
    auto* posted = static_cast<Posted*>(data);
    if (posted->posted.load(std::memory_order_acquire)) posted->task();
    return G_SOURCE_REMOVE;
}

void free_task(gpointer data) noexcept {
    delete static_cast<Posted*>(data);
}

}  // namespace

bool MainLoopPoster::post(std::function<void()> task) {
    if (m_closed.load() || !task) return false;
    // An idle source on the default context, rather than invoking the
    // context directly: a direct invoke runs the task in the caller's thread
    // whenever no loop owns the context, which is exactly the moment the
    // loop ends.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_task, new Posted(std::move(task)), free_task);
    g_source_attach(source, nullptr);
    g_source_unref(source);
    return true;
}

}  // namespace velto
