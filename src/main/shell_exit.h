// The end of the program, in the order the user and the system need it.
#pragma once

#include "backend/backend_state.h"
#include "main/single_instance_claim.h"
#include "platform/shell/shell.h"
#include "updates/install_counter.h"

namespace velto {

// What the exit works through. Null parts are ones this run does not have:
// no updater, no backend yet, no single-instance name.
struct ExitParts {
    shell::Shell& shell;
    updates::InstallCounter* installs = nullptr;
    backend::Backend* backend = nullptr;
    InstanceClaim* claim = nullptr;
};

// After the event loop has ended: takes the windows off the screen, waits
// for an install under way with the loop still running, stops the backend,
// closes the windows, gives the single-instance name back, then starts the
// program again when a restart was asked for, or ends the process with
// `status`. Main thread; never returns.
[[noreturn]] void exit_shell(const ExitParts& parts, int status);

}  // namespace velto
