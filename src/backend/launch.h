// The backend task: the start-time update step off the main thread, then
// the launch of the Studio backend on the main thread, where `Backend`
// lives.
#pragma once

#include <filesystem>
#include <memory>

#include "backend/backend_state.h"
#include "platform/app_handle.h"

namespace velto::backend {

// Runs on a worker of the task runtime; nobody waits for it.
void launch_backend(AppHandle app, std::shared_ptr<Backend> backend, std::filesystem::path data_dir,
                    std::filesystem::path backend_path) noexcept;

}  // namespace velto::backend
