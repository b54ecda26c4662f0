#include "backend/launch.h"

#include <string>
#include <utility>

#include "platform/log.h"
#include "updates/before_backend.h"

namespace velto::backend {

void launch_backend(AppHandle app, std::shared_ptr<Backend> backend, std::filesystem::path data_dir,
                    std::filesystem::path backend_path) noexcept {
    try {
        // A run that installs an update asks the shell to restart from in
        // here, and then no backend of this start is ever launched.
        updates::CheckResult start = updates::before_backend(app, data_dir);
        if (start.outcome == updates::Outcome::Restarting) {
            log::info(log::k_backend, "an update was installed; the backend is not launched");
            return;
        }
        const bool posted =
            backend->post([data_dir = std::move(data_dir), path = std::move(backend_path),
                           status = std::move(start.sentence)](Backend& record) mutable {
                record.launch(path, data_dir, std::move(status));
            });
        if (!posted) log::debug(log::k_backend, "the shell exited before the backend's launch");
    } catch (const std::exception& error) {
        log::warning(log::k_backend, std::string("the backend task failed: ") + error.what());
    }
}

}  // namespace velto::backend
