/*
 * Looks the `Backend` up in the app's state at each call, so callers need no pointer to the
 * record.
 */
#include "backend/channel.h"

#include "backend/backend_state.h"

namespace velto::backend {

void send(const AppHandle& app, const nlohmann::ordered_json& value) {
    if (const auto backend = app.state().try_get<Backend>()) backend->send(value);
}

void stop_backend(const AppHandle& app) noexcept {
    if (const auto backend = app.state().try_get<Backend>()) backend->stop();
}

}  // namespace velto::backend
