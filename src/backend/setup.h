// Where the supervisor finds what it launches: the application data
// directory it hands the backend, and the backend program in the resource
// directory.
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace velto::backend {

// Creates the directory and every missing parent, with permission bits 0777
// before the umask. A directory that already exists is left as it is.
[[nodiscard]] Result<void> create_data_dir(const std::filesystem::path& data_dir);

// The Studio backend inside the resource directory: python/velto-studio.
[[nodiscard]] std::filesystem::path backend_path(const std::filesystem::path& resource_dir);

}  // namespace velto::backend
