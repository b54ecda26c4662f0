// The run-event handler of the application.
#pragma once

#include "platform/app_handle.h"
#include "platform/shell/run_event.h"

namespace velto {

// Tells the backend to stop when the loop has ended; every other event,
// the request to exit included, passes untouched.
void handle_run_event(const AppHandle& app, const shell::RunEvent& event);

}  // namespace velto
