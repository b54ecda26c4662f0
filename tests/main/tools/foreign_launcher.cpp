// A launcher of another build that enters the shell module without asking
// for the module's stamp first, as a launcher from before the stamp would:
//   velto-foreign-launcher MODULE
// The hand-over it makes carries its own stamp, another build's.
#include <dlfcn.h>

#include <cstdio>

#include "main/shell_launch.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: velto-foreign-launcher MODULE\n");
        return 2;
    }
    void* module = dlopen(argv[1], RTLD_LAZY | RTLD_LOCAL);
    void* entry = module != nullptr ? dlsym(module, velto::k_shell_entry_name) : nullptr;
    if (entry == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    velto::ShellLaunch launch;
    launch.argc = argc;
    launch.argv = argv;
    return reinterpret_cast<velto::ShellEntry>(entry)(&launch);
}
