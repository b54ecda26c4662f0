// The backend's side of the assembly, without a window: the update requests
// the backend's record is handed, and the start sequence that launches it.
// The assembly uses them, and so do the tests that run the reference
// backend, so that both start it the one way.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "backend/backend_state.h"
#include "platform/result.h"
#include "platform/task_runtime.h"
#include "studio/restart_request.h"
#include "studio/start_progress.h"
#include "updates/signed_updates.h"
#include "updates/updater.h"

namespace velto {

// Report-only update runs on request, as the Studio's "check for updates"
// starts them. `updater` is null with signed updates switched off.
[[nodiscard]] backend::UpdateRequests backend_update_requests(
    std::shared_ptr<updates::Updater> updater);

// What a start-time install's download is shown on, and the flag the exit
// sets to end it. Either may be null.
struct StartDownload {
    std::shared_ptr<StartProgressLine> line = nullptr;
    std::shared_ptr<const std::atomic<bool>> stop = nullptr;
};

// The watch the start sequence hands the update run: each report goes to
// the download's line, and the run obeys the exit's flag.
[[nodiscard]] updates::StartRunWatch start_run_watch(const StartDownload& download);

// Off the main thread: the update run at start, then, on the main thread
// through `main`, the launch of `program` by its owner, with that run's
// sentence as the start-time status. A run that installs asks `restart`
// for the restart, and then no backend of this start is launched. Nobody
// waits for it: the window shows the start page meanwhile, with the
// download's progress on `download`'s line, which says "Opening your
// Studio…" again before the launch. Fails with StudioError::SetUp when
// `runtime` refuses the task. `restart` outlives the task.
[[nodiscard]] Result<void> start_backend(
    TaskRuntime& runtime, SharedMainLoopPoster main, RestartRequest& restart,
    std::shared_ptr<updates::Updater> updater, std::shared_ptr<backend::Backend> backend,
    std::filesystem::path data_dir, std::filesystem::path program, StartDownload download = {});

}  // namespace velto
