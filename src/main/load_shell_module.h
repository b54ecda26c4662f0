// Finding and loading the shell module, the part of the shell that brings
// in WebKit and everything else the launcher does without.
#pragma once

#include <filesystem>

#include "main/shell_launch.h"
#include "platform/result.h"

namespace velto {

// The module's place for the executable `executable`: the resource
// directory beside the executable's directory (<dir>/../<resource subdir>),
// which in the build tree, the installed tree and an AppImage alike holds
// what the shell ships besides its executable.
[[nodiscard]] std::filesystem::path shell_module_path(const std::filesystem::path& executable);

// Loads the module at `path` and finds its entry, once the module has shown
// this build's stamp. Fails with MainError::MissingLibrary, with a message
// that says which library and what to install, when a library the module
// needs is missing, unloadable or too old. Otherwise fails with
// MainError::ShellModule: with the loader's own text when the module cannot
// be loaded, and with a message for the user when its stamp is another
// build's or missing.
[[nodiscard]] Result<ShellEntry> load_shell_module(const std::filesystem::path& path);

// The same for the module beside the running executable.
[[nodiscard]] Result<ShellEntry> load_shell_module();

}  // namespace velto
