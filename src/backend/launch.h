// The backend task: the start-time update step, then the launch of the
// Studio backend and the two threads that watch it.
#pragma once

#include <chrono>
#include <filesystem>

#include "backend/backend_origin.h"
#include "backend/backend_state.h"
#include "backend/watchdog.h"
#include "platform/app_handle.h"
#include "platform/window_port.h"

namespace velto::backend {

struct LaunchOptions {
    std::chrono::nanoseconds watchdog_delay = k_start_deadline;
    // The ready flag to hand to the reader and the watchdog, false; a new
    // one when empty. Lets a caller watch the flag.
    SharedReadyFlag ready;
};

// Runs on a worker of the task runtime; nobody waits for it. When the
// backend cannot be started the window shows the launch-failure notice and
// nothing else happens. Otherwise the backend goes into `Backend` and the
// output reader and the start-up watchdog start on threads of their own.
void launch_backend(AppHandle app, std::filesystem::path data_dir,
                    std::filesystem::path backend_path, WindowHandle window,
                    SharedBackendOrigin origin, LaunchOptions options = {}) noexcept;

}  // namespace velto::backend
