// The start-time update step: one update run before the backend starts,
// with the install flag the user's preferences give.
#pragma once

#include <filesystem>
#include <string>

#include "platform/app_handle.h"

namespace velto::updates {

// Returns the run's sentence, the start-time status, whether the run
// succeeded or failed. A run that installs a release restarts the shell
// instead of returning.
[[nodiscard]] std::string before_backend(const AppHandle& app,
                                         const std::filesystem::path& data_dir);

}  // namespace velto::updates
