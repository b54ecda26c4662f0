// A copy of the built shell in a directory of the test's making, laid out
// as installed: the executable in bin/ and the launcher and shell modules
// in the resource directory lib/Velto Studio/, where the executable looks
// for the one and the launcher module for the other. The test can then put
// a backend of its own beside the modules.
#pragma once

#include <filesystem>

namespace velto::testing {

// Whether the shell module is copied; the launcher module always is.
enum class WithModule { Yes, No };

struct ShellTree {
    std::filesystem::path program;    // <root>/bin/velto-studio-desktop
    std::filesystem::path resources;  // <root>/lib/Velto Studio
    std::filesystem::path backend;    // <resources>/python/velto-studio, not written
};

ShellTree copy_shell_tree(const std::filesystem::path& root, WithModule module = WithModule::Yes);

}  // namespace velto::testing
