#include "main/load_shell_module.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "main/errors.h"
#include "main/missing_library.h"
#include "platform/executable_path.h"

namespace velto {
namespace {

std::string loader_problem_or(const std::string& otherwise) {
    const char* problem = loader_problem();
    return problem != nullptr ? problem : otherwise;
}

// A library the module needs is missing: the user is told which and what to
// install. Anything else, in the loader's words.
Unexpected<Error> unloadable_module(const std::filesystem::path& path) {
    const std::string problem = loader_problem_or("cannot load " + path.native());
    if (const auto missing = missing_library(problem, path.native())) {
        char message[k_library_message_size];
        describe_missing_library(*missing, message);
        return fail(MainError::MissingLibrary, message);
    }
    return fail(MainError::ShellModule, problem);
}

Unexpected<Error> foreign_module(const std::filesystem::path& path, const std::string& theirs) {
    return fail(MainError::ShellModule,
                "the shell module " + path.native() + " (" + theirs +
                    ") does not belong to this launcher (build " + shell_build_id() +
                    "); reinstall Velto Studio to put the parts of one build in place");
}

}  // namespace

std::filesystem::path shell_module_path(const std::filesystem::path& executable) {
    return executable.parent_path() / VELTO_SHELL_MODULE_FROM_BIN;
}

Result<ShellEntry> load_shell_module(const std::filesystem::path& path) {
    // Lazy binding, as for the libraries of an executable; the module's own
    // symbols stay out of the global scope. The module is never unloaded.
    void* module = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (module == nullptr) return unloadable_module(path);
    // The stamp is asked before anything of the module is entered: the
    // hand-over carries C++ types, which only the module of this build reads
    // as the launcher wrote them.
    const auto abi = reinterpret_cast<ModuleStamp>(dlsym(module, k_shell_abi_name));
    if (abi == nullptr) return foreign_module(path, "no build stamp");
    const char* theirs = abi();
    if (theirs == nullptr || std::strcmp(theirs, shell_build_id()) != 0) {
        return foreign_module(path, "build " + std::string(theirs != nullptr ? theirs : "unknown"));
    }
    void* entry = dlsym(module, k_shell_entry_name);
    if (entry == nullptr) {
        return fail(MainError::ShellModule, loader_problem_or(path.native() + " has no entry"));
    }
    return reinterpret_cast<ShellEntry>(entry);
}

Result<ShellEntry> load_shell_module() {
    auto executable = running_executable();
    if (!executable) return pass_on(std::move(executable));
    return load_shell_module(shell_module_path(*executable));
}

}  // namespace velto
