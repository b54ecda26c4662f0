/*
 * Builds the callback for update checks on request and spawns the task that runs the start-time
 * update before it launches the backend. The closures hold the updater by shared pointer, so it
 * lives as long as they do. The caller learns only whether the task was spawned; an exception or a
 * refused post after that goes to the log.
 */
#include "main/backend_start.h"

#include <exception>
#include <string>
#include <utility>

#include "main/errors.h"
#include "platform/log.h"
#include "updates/signed_updates.h"

namespace velto {

backend::UpdateRequests backend_update_requests(std::shared_ptr<updates::Updater> updater) {
    backend::UpdateRequests requests;
    requests.configured = updates::k_signed_updates;
    requests.run = [updater = std::move(updater)] {
        return updates::run_update(updater.get(), updates::InstallFlag::Off).sentence;
    };
    return requests;
}

Result<void> start_backend(TaskRuntime& runtime, std::shared_ptr<updates::Updater> updater,
                           std::shared_ptr<backend::Backend> backend,
                           std::filesystem::path data_dir, std::filesystem::path program) {
    // Mutable, because the task runs once and moves its captured paths out into the posted launch.
    auto sequence = [updater = std::move(updater), backend = std::move(backend),
                     data_dir = std::move(data_dir),
                     program = std::move(program)]() mutable noexcept {
        try {
            updates::UpdateRunResult at_start =
                updates::run_update_at_start(updater.get(), data_dir);
            if (at_start.outcome == updates::Outcome::Restarting) {
                log::info(log::k_main, "the shell restarts; the backend is not launched");
                return;
            }
            // The posted closure owns the paths and the sentence, since it may run after this task
            // has returned. A false result means the launch will not happen.
            const bool posted = backend->post(
                [data_dir = std::move(data_dir), program = std::move(program),
                 status = std::move(at_start.sentence)](backend::Backend& record) mutable {
                    record.launch(program, data_dir, std::move(status));
                });
            if (!posted) log::debug(log::k_main, "the shell exited before the backend's launch");
        } catch (const std::exception& error) {
            log::warning(log::k_main, std::string("the start sequence failed: ") + error.what());
        }
    };
    if (!runtime.spawn(std::move(sequence))) {
        return fail(MainError::SetUp, "could not start the backend task");
    }
    return {};
}

}  // namespace velto
