// The running instance's answer to a later launch.
#pragma once

#include <string>
#include <vector>

#include "platform/app_handle.h"

namespace velto {

// Asks the window labelled "main", if it exists yet, for the focus. The
// later launch's arguments and directory are not used. Any thread.
void focus_main_window(const AppHandle& app, const std::vector<std::string>& argv,
                       const std::string& cwd);

}  // namespace velto
