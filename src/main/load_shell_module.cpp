#include "main/load_shell_module.h"

#include <dlfcn.h>

#include <string>

#include "platform/executable_path.h"

namespace velto {

std::filesystem::path shell_module_path(const std::filesystem::path& executable) {
    return executable.parent_path() / VELTO_SHELL_MODULE_FROM_BIN;
}

Result<ShellEntry> load_shell_module() {
    auto executable = running_executable();
    if (!executable) return Unexpected<Error>(std::move(executable).error());
    const auto path = shell_module_path(*executable);
    // Lazy binding, as for the libraries of an executable; the module's own
    // symbols stay out of the global scope. The module is never unloaded.
    void* module = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (module == nullptr) {
        const char* problem = dlerror();
        return fail(problem != nullptr ? problem : "cannot load " + path.native());
    }
    void* entry = dlsym(module, k_shell_entry_name);
    if (entry == nullptr) {
        const char* problem = dlerror();
        return fail(problem != nullptr ? problem : path.native() + " has no entry");
    }
    return reinterpret_cast<ShellEntry>(entry);
}

}  // namespace velto
