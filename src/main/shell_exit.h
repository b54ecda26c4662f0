// The end of the program, in the order the user and the system need it.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>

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
    // Set first, so that a start-time download ends while the exit goes on.
    std::atomic<bool>* stop_download = nullptr;
    // What a restart starts, and so what a later launch that came during
    // the exit starts; unknown, such a launch goes unanswered.
    std::optional<std::filesystem::path> program = std::nullopt;
};

// After the event loop has ended: tells a start-time download to end, takes
// the windows off the screen, gives the single-instance name back unless an
// install is under way, waits for an install under way with the loop still
// running, stops the backend, closes the windows, gives the name back now
// if it still holds it, then starts the program again when a restart was
// asked for, or else starts a program for a later launch that reached this
// instance during the exit, and ends the process with `status`. Main
// thread; never returns.
[[noreturn]] void exit_shell(const ExitParts& parts, int status);

}  // namespace velto
