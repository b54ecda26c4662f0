// What the output reader does with each line of the backend's output.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/backend_origin.h"
#include "backend/backend_state.h"
#include "backend/line_reader.h"
#include "platform/window_port.h"

namespace velto::backend {

// Everything the reader acts on. `send` and `request_update` are the
// channel's own in the shell and recording fakes in tests.
struct ReaderTargets {
    SharedBackendOrigin origin;
    WindowHandle window;
    std::string start_status;
    SharedReadyFlag ready;
    std::function<void(const nlohmann::ordered_json&)> send;
    // Starts one update-request task and does not wait for it.
    std::function<void()> request_update;
};

// Acts on one line. An accepted ready URL replaces the origin, sends a
// status message with the start-time status, asks the window to show the
// URL and, when the window takes the request, sets the ready flag. A
// check_update action starts an update request. Everything else is dropped.
void dispatch_line(std::string_view line, ReaderTargets& targets);

// Dispatches every line until the reader finishes, then frees its buffer.
void read_lines(LineReader& reader, ReaderTargets& targets) noexcept;

}  // namespace velto::backend
