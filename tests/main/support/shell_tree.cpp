/*
 * Copies the built binaries into the directory layout of an install and returns the paths.
 */
#include "support/shell_tree.h"

namespace velto::testing {

ShellTree copy_shell_tree(const std::filesystem::path& root, WithModule module) {
    namespace fs = std::filesystem;
    const fs::path built_module = VELTO_SHELL_MODULE;
    ShellTree tree{root / "bin" / "velto-studio-desktop", root / VELTO_RESOURCE_SUBDIR, {}};
    tree.backend = tree.resources / "python" / "velto-studio";
    fs::create_directories(tree.program.parent_path());
    // This also creates the resource directory that the module copies below need. An existing
    // target file makes copy_file throw, so the root should be fresh.
    fs::create_directories(tree.backend.parent_path());
    fs::copy_file(VELTO_DESKTOP_BIN, tree.program);
    const fs::path launcher_module = VELTO_LAUNCHER_MODULE;
    fs::copy_file(launcher_module, tree.resources / launcher_module.filename());
    if (module == WithModule::Yes) {
        fs::copy_file(built_module, tree.resources / built_module.filename());
    }
    return tree;
}

}  // namespace velto::testing
