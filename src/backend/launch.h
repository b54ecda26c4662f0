// The backend task: the start step off the main thread (the start-time
// update run, given by the shell's assembly), then the launch of the Studio
// backend on the main thread, where `Backend` lives.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/backend_state.h"
#include "platform/app_handle.h"

namespace velto::backend {

// Runs before the launch, off the main thread, and may take its time. Gives
// the start-time status for the backend, or nothing when the shell is about
// to restart and no backend of this start may be launched.
using StartStep = std::function<std::optional<std::string>()>;

// Runs on a worker of the task runtime; nobody waits for it.
void launch_backend(StartStep start, std::shared_ptr<Backend> backend,
                    std::filesystem::path data_dir, std::filesystem::path backend_path) noexcept;

}  // namespace velto::backend
