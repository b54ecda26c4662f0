// The start-time update step: one update run before the backend starts,
// with the install flag the user's preferences give.
#pragma once

#include <filesystem>
#include <string>

#include "platform/app_handle.h"
#include "updates/update_run.h"

namespace velto::updates {

// Returns the run's result; its sentence is the start-time status, whether
// the run succeeded or failed. After a run that installed a release the
// outcome is `Outcome::Restarting`: the shell is on its way out, and the
// backend of this start must not be launched.
[[nodiscard]] CheckResult before_backend(const AppHandle& app,
                                         const std::filesystem::path& data_dir);

}  // namespace velto::updates
