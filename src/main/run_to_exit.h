// The end of the program: the event loop runs to its end, then the process
// ends without tearing down static state.
#pragma once

#include <memory>

#include "platform/shell/shell.h"

namespace velto {

// Runs `shell` with `handler`, destroys it and ends the process with the
// run's exit status. Never returns.
[[noreturn]] void run_to_exit(std::unique_ptr<shell::Shell> shell, shell::RunEventHandler handler);

}  // namespace velto
