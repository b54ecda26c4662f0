// Starting the program again in place of the running one.
#pragma once

#include <string>
#include <vector>

namespace velto::shell {

// Executes the program again with `args` (argument zero first), in the
// current environment and working directory: the AppImage file when the
// shell runs from one, otherwise the running executable. Never returns; a
// failed exec ends the process with status 0 after a diagnostic line.
[[noreturn]] void restart_process(const std::vector<std::string>& args);

}  // namespace velto::shell
