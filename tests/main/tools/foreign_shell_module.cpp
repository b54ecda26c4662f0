// A shell module of another build, for the place where the launcher looks
// for its own. Built with another build's stamp, or with none at all. A
// launcher that entered it all the same would see it say so and end with
// status 0.
#include <cstdio>
#include <cstdlib>

#include "main/shell_launch.h"

[[gnu::visibility("default")]] int velto_studio_shell_main(velto::ShellLaunch* launch) noexcept {
    (void)launch;
    std::puts("the module of another build was entered");
    std::fflush(stdout);
    std::exit(0);
}
