// Starting the program again in place of the running one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto::shell {

// Executes `program` in place of this process with the arguments of `args`
// after the first (the program name), in the current environment and
// working directory. What this process wrote to its standard streams is
// flushed first, and no descriptor but the standard three reaches the new
// program. Never returns: a failed exec, or no program, ends the process
// with status 0, after a diagnostic line for the failure. Main thread.
[[noreturn]] void restart_process(const std::optional<std::filesystem::path>& program,
                                  const std::vector<std::string>& args);

}  // namespace velto::shell
