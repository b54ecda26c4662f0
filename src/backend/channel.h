// Writing to the backend from outside the supervisor: `send` for messages
// and `stop_backend` at exit. Both run on the main thread.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/app_handle.h"

namespace velto::backend {

// Hands the value to the registered `Backend`. Does nothing when none is
// registered or no backend runs; a failed write is ignored.
void send(const AppHandle& app, const nlohmann::ordered_json& value);

// The exit step: the stop line after whatever is still queued, then the
// end of the backend's input, without waiting for the process or
// signalling it and without blocking for longer than a short bound. Only
// the first call after the launch has an effect.
void stop_backend(const AppHandle& app) noexcept;

}  // namespace velto::backend
