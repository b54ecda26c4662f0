// The notices the supervisor shows in the main window: scripts evaluated in
// whatever page the window shows at the time.
#pragma once

#include <string_view>

namespace velto::backend {

// Relies on the start page's element with the id "status".
inline constexpr std::string_view k_launch_failure_notice =
    "document.getElementById('status').textContent='Studio could not start. Reinstall this "
    "preview; your data stays on this computer.'";

// Relies on the start page's element with the id "status".
inline constexpr std::string_view k_slow_start_notice =
    "document.getElementById('status').textContent='Studio is taking longer to start. Close and "
    "reopen it if this continues.'";

// Works on any page: it replaces the whole body.
inline constexpr std::string_view k_stopped_notice =
    "document.body.innerHTML='<h1>Studio stopped</h1><p>Close and reopen the app. Your saved "
    "settings remain on this computer.</p>'";

static_assert(k_launch_failure_notice.size() == 129);
static_assert(k_slow_start_notice.size() == 120);
static_assert(k_stopped_notice.size() == 126);

}  // namespace velto::backend
