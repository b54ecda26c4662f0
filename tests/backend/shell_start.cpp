/*
 * Runs the start-time update on a task of the runtime, then posts the launch to the backend with
 * the update's sentence as its status. Requests made later go through the same updates code with
 * installing off, and only their sentence is kept.
 */
#include "shell_start.h"

#include <string>
#include <utility>

#include "updates/signed_updates.h"

namespace velto::test {

backend::UpdateRequests shell_update_requests() {
    return {updates::k_signed_updates,
            [] { return updates::run_update(nullptr, updates::InstallFlag::Off).sentence; }};
}

bool start_backend(std::shared_ptr<backend::Backend> backend, TaskRuntime& runtime,
                   std::filesystem::path data_dir, std::filesystem::path program) {
    // The task owns the backend pointer and both paths because it can outlive this call; `mutable`
    // lets it move the paths on into the posted launch.
    return runtime.spawn([backend = std::move(backend), data_dir = std::move(data_dir),
                          program = std::move(program)]() mutable {
        updates::UpdateRunResult at_start = updates::run_update_at_start(nullptr, data_dir);
        if (at_start.outcome == updates::Outcome::Restarting) return;
        // A launch the main loop refuses shows in the test as a backend
        // that never starts.
        (void)backend->post(
            [data_dir = std::move(data_dir), program = std::move(program),
             status = std::move(at_start.sentence)](backend::Backend& record) mutable {
                record.launch(program, data_dir, std::move(status));
            });
    });
}

}  // namespace velto::test
