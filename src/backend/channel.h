// Writing to the backend: `send` for messages, the update-request task that
// answers a check_update action, and `stop_backend` at exit.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/app_handle.h"

namespace velto::backend {

// Writes the value's compact serialization and a line feed to the backend's
// input, under the `Backend` lock. Does nothing when `Backend` is not
// registered or holds no backend; a failed write is ignored. May block
// while the backend does not read.
void send(const AppHandle& app, const nlohmann::ordered_json& value) noexcept;

// Runs one update run with the install flag off and sends its sentence in
// a status message. Runs as a task on the shared runtime.
void answer_update_request(const AppHandle& app) noexcept;

// Takes the backend out of `Backend`, writes the stop line, closes the
// backend's input and lets the process go without waiting for it or
// signalling it. Only the first call after the launch has an effect.
void stop_backend(const AppHandle& app) noexcept;

}  // namespace velto::backend
