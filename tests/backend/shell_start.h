// The backend's start as the shell's assembly does it, for tests that run
// the reference backend or the real window: the update requests it hands
// the record, and the start sequence. The test build has signed updates
// switched off, so there is no updater.
#pragma once

#include <filesystem>
#include <memory>

#include "backend/backend_state.h"
#include "platform/task_runtime.h"

namespace velto::test {

// Report-only update runs on request, as the backend's "check for updates"
// starts them.
[[nodiscard]] backend::UpdateRequests shell_update_requests();

// Off the main thread: the update run at start, then the launch of
// `program`, posted to the main thread, with that run's sentence as the
// start-time status. A run that installs would restart the shell, and then
// nothing is launched. Nobody waits for it; false when `runtime` refused
// the task.
[[nodiscard]] bool start_backend(std::shared_ptr<backend::Backend> backend, TaskRuntime& runtime,
                                 std::filesystem::path data_dir, std::filesystem::path program);

}  // namespace velto::test
