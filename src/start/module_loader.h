// The loader of the start, used at both of its steps: the executable loads
// the launcher module with it, and the launcher module the shell module.
// Each module lives in the resource directory (config/resource_dir.h). The
// loader enters a module only once it has shown this build's stamp
// (start/build_stamp.h), before anything of it runs: that check is the only
// one at each boundary, so what crosses it may be any type of this build.
//
// The executable links the C library alone, so that it can still tell the
// user which library is missing, and this code is linked into it: it uses
// nothing that lives in the C++ library's shared object, and its answer
// holds its message in a buffer of its own where the rest of the shell
// would return a Result.
#pragma once

#include <climits>
#include <cstddef>

#include "updates/package_type.h"

namespace velto {

// A module of the shell and how it is entered.
struct ModulePart {
    // Its file in the resource directory.
    const char* file;
    // How messages name it and the part that loads it.
    const char* name;
    const char* loader;
    // The names of its stamp entry and of its entry.
    const char* stamp_entry;
    const char* entry;
    // RTLD_GLOBAL or RTLD_LOCAL.
    int scope;
};

// The launcher module, loaded by the executable, and the shell module,
// loaded by the launcher module.
extern const ModulePart k_launcher_module;
extern const ModulePart k_shell_module;

enum class ModuleFault {
    // Nothing went wrong: the entry is there.
    None,
    // The resource directory could not be found out.
    NoResourceDir,
    // A library the module needs is missing, cannot be loaded or is too
    // old; the message says which and what to install.
    MissingLibrary,
    // The module itself is missing or cannot be loaded.
    Unloadable,
    // The module shows no stamp, or another build's.
    ForeignBuild,
    // The module of this build lacks its entry.
    NoEntry,
};

inline constexpr std::size_t k_module_message_size = PATH_MAX + 1024;

struct LoadedModule {
    ModuleFault fault = ModuleFault::None;
    // The module's entry, of the type its part names; null unless the
    // fault is None.
    void* entry = nullptr;
    // Unless the fault is None: one line for the user, ready for standard
    // error.
    char message[k_module_message_size] = {};

    explicit operator bool() const noexcept { return fault == ModuleFault::None; }
};

// Loads `part` from the running executable's resource directory and finds
// its entry once it has shown this build's stamp. The module is never
// unloaded.
[[nodiscard]] LoadedModule load_module(const ModulePart& part) noexcept;

// The same for the module at `path`.
[[nodiscard]] LoadedModule load_module_at(const char* path, const ModulePart& part) noexcept;

// The launcher module's entry. It starts the window system, claims the
// single-instance name (a later launch ends there, with status 0), then
// loads and enters the shell module; it returns only when that fails, with
// the process's exit status. Its arguments are the executable's command
// line and the package type the executable read from its own file, where
// the packaging step records it; neither module holds a marker.
using LauncherEntry = int (*)(int argc, char** argv, updates::PackageType package_type) noexcept;

}  // namespace velto

extern "C" int velto_studio_launcher_main(int argc, char** argv,
                                          velto::updates::PackageType package_type) noexcept;
