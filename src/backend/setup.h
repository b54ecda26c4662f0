// The backend steps of set-up: register the backend record, create the
// application data directory, find the backend executable and start the
// backend task. Runs on the main thread once the event loop is ready.
#pragma once

#include "backend/backend_origin.h"
#include "platform/app_handle.h"
#include "platform/result.h"
#include "platform/window_port.h"

namespace velto::backend {

[[nodiscard]] Result<void> setup_backend(const AppHandle& app, WindowHandle main_window,
                                         SharedBackendOrigin origin);

// Sends the stop line and closes the backend's input; called at exit.
void stop_backend(const AppHandle& app);

}  // namespace velto::backend
