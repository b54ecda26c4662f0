// The file the running process was started from.
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace velto {

// The running executable's path, as /proc/self/exe names it. Once the file
// has been removed or replaced (a package manager renames the new version
// over it), the kernel appends " (deleted)"; that note is dropped when no
// file of the noted name exists, so the answer names the program's place
// and not a file nobody made. Read anew on every call: callers that must
// name the program as it was started read it once, before any install.
// Fails with PlatformError::Io when the link cannot be read.
[[nodiscard]] Result<std::filesystem::path> running_executable();

}  // namespace velto
