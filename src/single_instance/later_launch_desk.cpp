/*
 * Sends each later launch's call either to the shell's handler or, once the exit has begun or the
 * handler declines, into a single slot that close empties. One mutex guards the state, but the
 * handler runs outside it.
 */
#include "single_instance/later_launch_desk.h"

#include <cstring>
#include <string>
#include <utility>

#include "platform/log.h"

namespace velto {

void LaterLaunchDesk::serve(SecondLaunchCall call) {
    std::lock_guard lock(m_mutex);
    if (!m_exiting) m_call = std::move(call);
}

void LaterLaunchDesk::begin_exit() {
    std::lock_guard lock(m_mutex);
    m_exiting = true;
    m_call = nullptr;
}

void LaterLaunchDesk::answer(GVariant* parameters) {
    SecondLaunchCall call;
    bool exiting = false;
    {
        std::lock_guard lock(m_mutex);
        // Copied so that the handler runs without the lock and survives begin_exit clearing the
        // member; a call may therefore still be running after begin_exit returns.
        call = m_call;
        exiting = m_exiting;
    }
    if (!exiting) {
        if (!call) {
            log::debug(log::k_main, "a later launch called before the shell was assembled");
            return;
        }
        if (call()) return;
    }
    // The program is ending, or has ended its event loop and can no longer
    // take the launch.
    keep(parameters);
}

std::optional<HandedLaunch> LaterLaunchDesk::close() {
    std::lock_guard lock(m_mutex);
    m_exiting = true;
    m_closed = true;
    m_call = nullptr;
    return std::exchange(m_kept, std::nullopt);
}

void LaterLaunchDesk::keep(GVariant* parameters) {
    HandedLaunch launch;
    g_autoptr(GVariant) argv = nullptr;
    const char* cwd = nullptr;
    // `argv` is a new reference, released on return, while `cwd` points into `parameters`.
    g_variant_get(parameters, "(@as&s)", &argv, &cwd);
    // A connection without the limit on message bodies may deliver any
    // size.
    std::size_t size = std::strlen(cwd);
    const gsize count = g_variant_n_children(argv);
    // Stops at the first argument that exceeds the limit, so the rest are not copied.
    for (gsize i = 0; i < count && size <= m_max_kept; ++i) {
        const char* argument = nullptr;
        g_variant_get_child(argv, i, "&s", &argument);
        launch.argv.emplace_back(argument);
        size += launch.argv.back().size();
    }
    if (size > m_max_kept) {
        launch.argv.clear();
    } else {
        launch.cwd = cwd;
    }
    log::debug(log::k_main, "a later launch came during the exit; it is kept for the end");
    std::lock_guard lock(m_mutex);
    // Tested under the lock because close may have run since answer looked at the state. A newer
    // launch replaces the one kept before.
    if (!m_closed) m_kept = std::move(launch);
}

}  // namespace velto
