// The directories the system records for the user.
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace velto {

// The user's home directory, read when called: HOME when it holds an
// absolute path, taken as it is; otherwise the home directory the user
// database records for the real user ID, when that is absolute. An empty or
// relative HOME counts as unset, so the database decides: files placed
// relative to whatever directory the program was started from would seem
// lost to the user on the next start. Fails with
// PlatformError::NoHomeDirectory when neither gives a home directory.
[[nodiscard]] Result<std::filesystem::path> home_directory();

}  // namespace velto
