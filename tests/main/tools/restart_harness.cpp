// The real shell, whose first run has an install ask for the restart and
// whose second run closes its window. Each start prints the descriptors it
// was given, and the first run leaves one open without close-on-exec, as
// libraries do. Once the window is shown each run prints "ready" into the
// buffer of standard output without flushing it: the restart must flush it.
//
// With "--late" the first run has an install under way when its window
// closes; the install's thread asks for the restart once the exit has
// begun.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "studio_harness.h"
#include "updates/program_path.h"

namespace {

constexpr const char* k_restarted = "VELTO_HARNESS_RESTARTED";

// The open descriptors in ascending order, the one that lists them left
// out.
std::string descriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return "unknown";
    std::vector<int> found;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != dirfd(dir)) found.push_back(fd);
    }
    closedir(dir);
    std::sort(found.begin(), found.end());
    std::string text;
    for (int fd : found) text += (text.empty() ? "" : " ") + std::to_string(fd);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const bool restarted = std::getenv(k_restarted) != nullptr;
    const bool late = argc > 1 && std::strcmp(argv[1], "--late") == 0;
    std::printf("start pid=%d args=", static_cast<int>(getpid()));
    for (int i = 1; i < argc; ++i) std::printf("%s%s", i > 1 ? " " : "", argv[i]);
    std::printf("\ndescriptors %s\n", descriptors().c_str());
    std::fflush(stdout);
    if (!restarted && open("/dev/null", O_RDONLY) < 0) return 5;

    velto::Launch launch;
    launch.argc = argc;
    launch.argv = argv;
    // Resolved at start, as the launcher does, so that a restart starts the
    // file that stands at this path by then.
    if (auto program = velto::updates::resolve_program_path()) launch.program = *program;
    auto studio = velto::harness::assemble_or_exit(std::move(launch), 3);
    setenv(k_restarted, "1", 1);

    velto::harness::when_window_shown([&studio, restarted, late](GtkWindow* window) {
        std::printf("ready\n");
        if (restarted) {
            gtk_window_close(window);
            return;
        }
        auto ticket = studio->installs().try_begin();
        if (!ticket) std::exit(6);
        if (!late) {
            // An install that ends while the loop runs.
            std::thread([&studio, ticket = std::move(*ticket)]() mutable {
                studio->restart_request().ask(std::move(ticket));
            }).detach();
            return;
        }
        std::thread([&studio, ticket = std::move(*ticket)]() mutable {
            if (!velto::harness::wait_for_exit(studio->installs())) std::exit(7);
            std::printf("the install's thread asks for the restart\n");
            std::fflush(stdout);
            studio->restart_request().ask(std::move(ticket));
        }).detach();
        gtk_window_close(window);
    });
    studio->run();
}
