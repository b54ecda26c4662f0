/*
 * Runs the start of the backend as a task and a reply that share one optional string. The task
 * runs the update, finishes the progress line and yields the run's sentence; the reply launches
 * the backend with it, or does nothing when the optional is empty. An installing run, once it has
 * asked for the restart, and a caught failure both take that empty path.
 */
#include "studio/backend_start.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "platform/log.h"
#include "studio/errors.h"
#include "updates/signed_updates.h"

namespace velto {

backend::UpdateRequests backend_update_requests(std::shared_ptr<updates::Updater> updater) {
    backend::UpdateRequests requests;
    requests.configured = updates::k_signed_updates;
    // The closure holds its own share of the updater, so a request can still run after the caller
    // has dropped its share.
    requests.run = [updater = std::move(updater)] {
        return updates::run_update(updater.get(), updates::InstallFlag::Off).sentence;
    };
    return requests;
}

updates::StartRunWatch start_run_watch(const StartDownload& download) {
    updates::StartRunWatch watch;
    if (download.line) {
        // Captures the line itself and not `download`, which is a reference and may be gone when a
        // report arrives.
        watch.progress = [line = download.line](const updates::DownloadProgress& progress) {
            line->report(progress);
        };
    }
    watch.stop = download.stop;
    return watch;
}

Result<void> start_backend(TaskRuntime& runtime, SharedMainLoopPoster main, RestartRequest& restart,
                           std::shared_ptr<updates::Updater> updater,
                           std::shared_ptr<backend::Backend> backend,
                           std::filesystem::path data_dir, std::filesystem::path program,
                           StartDownload download) {
    // The start-time status, or nothing when the run installed (the shell
    // restarts) or failed unexpectedly: then no backend of this start runs.
    auto run = [&restart, updater = std::move(updater), data_dir,
                download = std::move(download)]() noexcept -> std::optional<std::string> {
        // The lambda is noexcept, so an exception leaving it would end the process; a
        // std::exception becomes an empty status instead.
        try {
            updates::UpdateRunResult at_start =
                updates::run_update_at_start(updater.get(), data_dir, start_run_watch(download));
            // Posted before the launch, so the line is back before the
            // backend's notices can reach it.
            if (download.line) download.line->finish();
            if (at_start.outcome == updates::Outcome::Restarting) {
                log::info(log::k_main, "the shell restarts; the backend is not launched");
                restart.ask(std::move(at_start.installed));
                return std::nullopt;
            }
            return std::move(at_start.sentence);
        } catch (const std::exception& error) {
            log::warning(log::k_main, std::string("the start sequence failed: ") + error.what());
            return std::nullopt;
        }
    };
    auto launch = [backend = std::move(backend), data_dir,
                   program = std::move(program)](std::optional<std::string> status) {
        if (status) backend->launch(program, data_dir, std::move(*status));
    };
    // Success means only that the task was accepted: a later failure of the run reaches the log,
    // not this result.
    if (!post_task_and_reply(runtime, std::move(main), std::move(run), std::move(launch))) {
        return fail(StudioError::SetUp, "could not start the backend task");
    }
    return {};
}

}  // namespace velto
