// A module of the shell of another build, for the places where the
// executable looks for its launcher module and the launcher module for its
// shell module. Built with another build's stamp, or with none at all. A
// program that entered it all the same would see it say so and end with
// status 0.
#include <cstdio>
#include <cstdlib>

#include "start/module_loader.h"
#include "start/shell_entry.h"

namespace {

[[noreturn]] void say_entered() {
    std::puts("the module of another build was entered");
    std::fflush(stdout);
    std::exit(0);
}

}  // namespace

[[gnu::visibility("default")]] int velto_studio_launcher_main(
    int argc, char** argv, velto::updates::PackageType package_type) noexcept {
    (void)argc;
    (void)argv;
    (void)package_type;
    say_entered();
}

[[gnu::visibility("default")]] int velto_studio_shell_main(velto::Launch* launch) noexcept {
    (void)launch;
    say_entered();
}
