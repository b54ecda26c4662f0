// The start-up watchdog: one look at the ready flag, a while after launch.
#pragma once

#include <chrono>

#include "backend/backend_state.h"
#include "platform/window_port.h"

namespace velto::backend {

inline constexpr std::chrono::nanoseconds k_start_deadline = std::chrono::seconds(30);

// The body of the watchdog thread: sleeps for `delay` from its start, then
// shows the slow-start notice when the window has not been asked to show
// the backend's page. Checks once and never repeats.
void watch_backend_start(WindowHandle window, SharedReadyFlag ready,
                         std::chrono::nanoseconds delay = k_start_deadline) noexcept;

}  // namespace velto::backend
