#include "backend/launch.h"

#include <string>
#include <utility>

#include "platform/log.h"

namespace velto::backend {

void launch_backend(StartStep start, std::shared_ptr<Backend> backend,
                    std::filesystem::path data_dir, std::filesystem::path backend_path) noexcept {
    try {
        // A start step that installs an update asks the shell to restart, and
        // then no backend of this start is ever launched.
        std::optional<std::string> status = start ? start() : std::optional<std::string>("");
        if (!status) {
            log::info(log::k_backend, "the shell restarts; the backend is not launched");
            return;
        }
        const bool posted =
            backend->post([data_dir = std::move(data_dir), path = std::move(backend_path),
                           status = std::move(*status)](Backend& record) mutable {
                record.launch(path, data_dir, std::move(status));
            });
        if (!posted) log::debug(log::k_backend, "the shell exited before the backend's launch");
    } catch (const std::exception& error) {
        log::warning(log::k_backend, std::string("the backend task failed: ") + error.what());
    }
}

}  // namespace velto::backend
