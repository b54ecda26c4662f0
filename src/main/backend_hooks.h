// Where the supervisor meets updates. The supervisor knows nothing of them:
// the assembly hands it a start step that runs the start-time update run,
// and the run to start when the backend asks for a check.
#pragma once

#include <filesystem>

#include "backend/setup.h"
#include "platform/app_handle.h"

namespace velto {

[[nodiscard]] backend::BackendHooks backend_hooks(const AppHandle& app,
                                                  const std::filesystem::path& data_dir);

}  // namespace velto
