#include "start/module_loader.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config/resource_dir.h"
#include "platform/gui/start_refusal.h"
#include "start/build_stamp.h"
#include "start/missing_library.h"

#ifndef VELTO_LAUNCHER_MODULE_FILE
#error "VELTO_LAUNCHER_MODULE_FILE must be defined by the build"
#endif
#ifndef VELTO_SHELL_MODULE_FILE
#error "VELTO_SHELL_MODULE_FILE must be defined by the build"
#endif

namespace velto {

// Global, so that GTK and GLib stay in the program's global scope, as when
// the executable linked them: lookups in the program as a whole
// (g_module_open(NULL), GtkBuilder's signal handlers) find them there.
const ModulePart k_launcher_module{
    .file = VELTO_LAUNCHER_MODULE_FILE,
    .name = "the launcher module",
    .loader = "this executable",
    .stamp_entry = "velto_studio_launcher_abi",
    .entry = "velto_studio_launcher_main",
    .scope = RTLD_GLOBAL,
};
// Local: the shell module's own symbols stay out of the global scope.
const ModulePart k_shell_module{
    .file = VELTO_SHELL_MODULE_FILE,
    .name = "the shell module",
    .loader = "this launcher",
    .stamp_entry = "velto_studio_shell_abi",
    .entry = "velto_studio_shell_main",
    .scope = RTLD_LOCAL,
};

namespace {

[[gnu::format(printf, 3, 4)]] LoadedModule& refuse(LoadedModule& loaded, ModuleFault fault,
                                                   const char* format, ...) noexcept {
    loaded.fault = fault;
    loaded.entry = nullptr;
    const int prefix =
        std::snprintf(loaded.message, sizeof loaded.message, "%s: ", gui::k_start_refusal);
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(loaded.message + prefix, sizeof loaded.message - prefix, format, arguments);
    va_end(arguments);
    return loaded;
}

LoadedModule& foreign_module(LoadedModule& loaded, const char* path, const ModulePart& part,
                             const char* theirs) noexcept {
    return refuse(loaded, ModuleFault::ForeignBuild,
                  "%s %s (%s%s) does not belong to %s (build %s); reinstall Velto Studio to put "
                  "the parts of one build in place",
                  part.name, path, theirs != nullptr ? "build " : "no build stamp",
                  theirs != nullptr ? theirs : "", part.loader, shell_build_id());
}

}  // namespace

LoadedModule load_module_at(const char* path, const ModulePart& part) noexcept {
    LoadedModule loaded;
    // Lazy binding, as for the libraries of an executable.
    void* module = ::dlopen(path, RTLD_LAZY | part.scope);
    if (module == nullptr) {
        const char* problem = loader_problem();
        if (problem == nullptr)
            return refuse(loaded, ModuleFault::Unloadable, "cannot load %s", path);
        // A library the module needs: the user is told which and what to
        // install. Anything else, in the loader's words.
        if (const auto missing = missing_library(problem, path)) {
            loaded.fault = ModuleFault::MissingLibrary;
            describe_missing_library(*missing, loaded.message);
            return loaded;
        }
        return refuse(loaded, ModuleFault::Unloadable, "%s", problem);
    }
    // The stamp is asked before anything of the module is entered: what
    // crosses into it is read as this build wrote it only by a module of
    // this build.
    const auto stamp = reinterpret_cast<ModuleStamp>(::dlsym(module, part.stamp_entry));
    if (stamp == nullptr) return foreign_module(loaded, path, part, nullptr);
    const char* theirs = stamp();
    if (theirs == nullptr) return foreign_module(loaded, path, part, "unknown");
    if (std::strcmp(theirs, shell_build_id()) != 0) {
        return foreign_module(loaded, path, part, theirs);
    }
    loaded.entry = ::dlsym(module, part.entry);
    if (loaded.entry == nullptr) {
        return refuse(loaded, ModuleFault::NoEntry, "%s %s has no entry %s", part.name, path,
                      part.entry);
    }
    return loaded;
}

LoadedModule load_module(const ModulePart& part) noexcept {
    char resources[PATH_MAX];
    if (!config::find_running_resource_dir(resources)) {
        LoadedModule loaded;
        return refuse(loaded, ModuleFault::NoResourceDir,
                      "cannot find the resource directory beside /proc/self/exe");
    }
    char path[PATH_MAX];
    const int written = std::snprintf(path, sizeof path, "%s/%s", resources, part.file);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof path) {
        LoadedModule loaded;
        return refuse(loaded, ModuleFault::NoResourceDir, "the path of %s in %s is too long",
                      part.name, resources);
    }
    return load_module_at(path, part);
}

}  // namespace velto
