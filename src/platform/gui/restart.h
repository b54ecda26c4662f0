// Starting the program again in place of the running one, or beside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace velto::gui {

// Executes `program` in place of this process with the arguments of `args`
// after the first (the program name), in the current environment and
// working directory. What this process wrote to its standard streams is
// flushed first, and no descriptor but the standard three reaches the new
// program. Never returns: a failed exec, or no program, ends the process
// with status 0, after a diagnostic line for the failure. Main thread.
[[noreturn]] void restart_process(const std::optional<std::filesystem::path>& program,
                                  const std::vector<std::string>& args);

// Starts `program` beside this process, in a session of its own so that it
// outlives it, with the arguments of `args` after the first, in the current
// environment and in `cwd` (the current working directory when `cwd` is
// empty or cannot be entered). Only the standard three descriptors reach
// it, and it starts with no signal blocked or ignored. Returns once it has
// been started, without waiting for it; fails with PlatformError::Spawn.
[[nodiscard]] Result<void> start_detached(const std::filesystem::path& program,
                                          const std::vector<std::string>& args,
                                          const std::filesystem::path& cwd);

}  // namespace velto::gui
