// The backend's side of the assembly, without a window: the update requests
// the backend's record is handed, and the start sequence that launches it.
// The assembly uses them, and so do the tests that run the reference
// backend, so that both start it the one way.
#pragma once

#include <filesystem>
#include <memory>

#include "backend/backend_state.h"
#include "platform/result.h"
#include "platform/task_runtime.h"
#include "updates/updater.h"

namespace velto {

// Report-only update runs on request, as the Studio's "check for updates"
// starts them. `updater` is null with signed updates switched off.
[[nodiscard]] backend::UpdateRequests backend_update_requests(
    std::shared_ptr<updates::Updater> updater);

// Off the main thread: the update run at start, then the launch of
// `program`, posted to the backend's owner, with that run's sentence as the
// start-time status. A run that installs restarts the shell, and then no
// backend of this start is launched. Nobody waits for it: the window shows
// the start page meanwhile. Fails with MainError::SetUp when `runtime`
// refuses the task.
[[nodiscard]] Result<void> start_backend(TaskRuntime& runtime,
                                         std::shared_ptr<updates::Updater> updater,
                                         std::shared_ptr<backend::Backend> backend,
                                         std::filesystem::path data_dir,
                                         std::filesystem::path program);

}  // namespace velto
