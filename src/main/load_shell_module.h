// Finding and loading the shell module, the part of the shell that brings
// in WebKit and everything else the launcher does without.
#pragma once

#include <filesystem>

#include "main/shell_launch.h"
#include "platform/result.h"

namespace velto {

// The module's place for the executable `executable`: the resource
// directory beside the executable's directory (<dir>/../lib/<product>/),
// which in the build tree, the installed tree and an AppImage alike holds
// what the shell ships besides its executable.
[[nodiscard]] std::filesystem::path shell_module_path(const std::filesystem::path& executable);

// Loads the module beside the running executable and finds its entry. The
// error is the loader's own text.
[[nodiscard]] Result<ShellEntry> load_shell_module();

}  // namespace velto
