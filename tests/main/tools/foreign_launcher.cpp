// A program of another build that enters a module of the shell without
// asking for the module's stamp first, as one from before the stamp would:
//   velto-foreign-launcher MODULE
// It enters the launcher module's entry when MODULE has one, as the
// executable does, and otherwise the shell module's, as the launcher module
// does. The hand-over it makes carries its own stamp, another build's.
#include <dlfcn.h>

#include <cstdio>

#include "main/launcher_launch.h"
#include "main/shell_launch.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: velto-foreign-launcher MODULE\n");
        return 2;
    }
    void* module = dlopen(argv[1], RTLD_LAZY | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    if (void* entry = dlsym(module, velto::k_launcher_entry_name)) {
        velto::LauncherLaunch launch;
        launch.argc = argc;
        launch.argv = argv;
        return reinterpret_cast<velto::LauncherEntry>(entry)(&launch);
    }
    void* entry = dlsym(module, velto::k_shell_entry_name);
    if (entry == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    velto::ShellLaunch launch;
    launch.argc = argc;
    launch.argv = argv;
    return reinterpret_cast<velto::ShellEntry>(entry)(&launch);
}
