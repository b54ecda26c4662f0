// The backend steps of set-up: register the backend record, create the
// application data directory, find the backend executable and start the
// backend task. Runs on the main thread once the event loop is ready.
#pragma once

#include <filesystem>

#include "backend/backend_origin.h"
#include "backend/backend_state.h"
#include "backend/channel.h"
#include "backend/launch.h"
#include "platform/app_handle.h"
#include "platform/result.h"
#include "platform/window_port.h"

namespace velto::backend {

// What the shell's assembly gives the supervisor: the start step that runs
// before the launch, and what to do when the backend asks about updates.
struct BackendHooks {
    StartStep start;
    UpdateRequests updates;
};

// Registers `Backend`, creates the data directory and starts the backend
// task, which runs the start step and then launches python/velto-studio from
// the resource directory.
[[nodiscard]] Result<void> setup_backend_at(const AppHandle& app, WindowHandle main_window,
                                            SharedBackendOrigin origin,
                                            const std::filesystem::path& data_dir,
                                            const std::filesystem::path& resource_dir,
                                            BackendHooks hooks = {}, BackendOptions options = {});

// Creates the directory and every missing parent, with permission bits 0777
// before the umask. A directory that already exists is left as it is.
[[nodiscard]] Result<void> create_data_dir(const std::filesystem::path& data_dir);

// The Studio backend inside the resource directory: python/velto-studio.
[[nodiscard]] std::filesystem::path backend_path(const std::filesystem::path& resource_dir);

// stop_backend, called by the shell's exit handler, is declared in
// backend/channel.h.

}  // namespace velto::backend
