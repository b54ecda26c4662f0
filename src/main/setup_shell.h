// The set-up step: everything the user sees comes into being here, once
// the event loop is ready.
#pragma once

#include "config/builtin_context.h"
#include "platform/result.h"
#include "platform/shell/shell.h"

namespace velto {

// Creates the backend origin, empty, and the main window on the start page,
// resolves the application data and resource directories from `context`,
// then hands all of them to the backend's set-up, which starts the backend
// task as its last step.
[[nodiscard]] Result<void> setup_shell(shell::Shell& shell, const config::BuiltinContext& context);

}  // namespace velto
