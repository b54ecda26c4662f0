#include "backend/channel.h"

#include <mutex>
#include <optional>
#include <utility>

#include "backend/backend_state.h"
#include "backend/wire.h"
#include "updates/check.h"

namespace velto::backend {

void send(const AppHandle& app, const nlohmann::ordered_json& value) noexcept {
    try {
        const auto backend = app.state().try_get<Backend>();
        if (!backend) return;
        const std::string line = serialize_line(value);
        std::lock_guard lock(backend->mutex);
        if (backend->child && backend->child->input_open()) {
            (void)backend->child->write_input(line);
        }
    } catch (...) {
        // Writing to the backend is best effort.
    }
}

void answer_update_request(const AppHandle& app) noexcept {
    try {
        auto result = updates::check(app, updates::InstallFlag::Off);
        send(app, status_message(updates::k_signed_updates, std::move(result.sentence)));
    } catch (...) {
        // Nothing can be reported from a detached task.
    }
}

void stop_backend(const AppHandle& app) noexcept {
    const auto backend = app.state().try_get<Backend>();
    if (!backend) return;
    std::lock_guard lock(backend->mutex);
    std::optional<ChildProcess> child = std::exchange(backend->child, std::nullopt);
    if (!child) return;
    if (child->input_open()) {
        // A backend that has already ended makes this fail with a broken
        // pipe; the shell ignores SIGPIPE, so that is just an error here.
        (void)child->write_input(k_stop_line);
        child->close_input();
    }
    // Dropping the handle neither waits for the process nor signals it.
}

}  // namespace velto::backend
