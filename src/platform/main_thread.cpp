#include "platform/main_thread.h"

#include <glib.h>

namespace velto {

namespace {

using Task = std::function<void()>;

gboolean run_task(gpointer data) noexcept {
    (*static_cast<Task*>(data))();
    return G_SOURCE_REMOVE;
}

void free_task(gpointer data) noexcept {
    delete static_cast<Task*>(data);
}

}  // namespace

bool MainThread::post(std::function<void()> task) {
    if (m_closed.load() || !task) return false;
    // An idle source on the default context, rather than invoking the
    // context directly: a direct invoke runs the task in the caller's thread
    // whenever no loop owns the context, which is exactly the moment the
    // loop ends.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_task, new Task(std::move(task)), free_task);
    g_source_attach(source, nullptr);
    g_source_unref(source);
    return true;
}

}  // namespace velto
