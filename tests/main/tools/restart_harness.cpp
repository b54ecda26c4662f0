// A shell with one window whose first run asks for a restart and whose
// second run closes its window, each ended by the program's own exit. Every
// run event is printed, so a test can follow the exit and the start that
// follows it. Each start also prints the descriptors it was given, and the
// first run leaves one open without close-on-exec, as libraries do. What
// is printed once the loop has ended is left in the buffer of standard
// output: the restart must flush it.
//
// With "--late" the first run has an install under way, whose thread asks
// for the restart while the exit waits for it, after the loop has ended.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/builtin_context.h"
#include "main/shell_exit.h"
#include "main/shell_settings.h"
#include "platform/shell/shell.h"
#include "support/task_runtime.h"
#include "updates/install_counter.h"
#include "updates/program_path.h"

namespace {

constexpr const char* k_restarted = "VELTO_HARNESS_RESTARTED";

const char* describe(velto::shell::RunEventKind kind) {
    switch (kind) {
        case velto::shell::RunEventKind::Ready:
            return "Ready";
        case velto::shell::RunEventKind::WindowEvent:
            return "WindowEvent";
        case velto::shell::RunEventKind::ExitRequested:
            return "ExitRequested";
    }
    return "?";
}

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

std::atomic<bool> g_exit_begun{false};

// Stands in for an install that ends while the exit waits for it: once the
// exit has begun, its thread asks for the restart and only then ends.
void finish_install_late(velto::AppHandle app, velto::updates::InstallCounter& installs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!g_exit_begun.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    app.request_restart();
    // Reached only when the installing thread does not start the new program.
    std::printf("the install's thread asked for the restart and went on\n");
    std::fflush(stdout);
    installs.finish();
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

    auto context = velto::config::make_builtin_context();
    if (!context) return 3;
    velto::shell::ShellBuilder builder(argc, argv);
    builder.set_setup([](velto::shell::Shell& shell) -> velto::Result<void> {
        velto::shell::WindowOptions options;
        options.label = "main";
        options.url = "velto://localhost/index.html";
        auto window = shell.create_window(std::move(options));
        if (!window) return velto::fail(window.error(), "window");
        return {};
    });
    auto settings = velto::shell_settings(*context, velto::testing::test_runtime());
    // Resolved at start, as the shell does, so that a restart starts the
    // file that stands at this path by then.
    if (auto program = velto::updates::resolve_program_path())
        settings.restart_program = program->path;
    auto shell = std::move(builder).build(std::move(settings));
    velto::updates::InstallCounter installs([] { g_main_context_wakeup(nullptr); });

    setenv(k_restarted, "1", 1);
    const int status =
        shell->run([restarted, late, &installs](const velto::AppHandle& app,
                                                const velto::shell::RunEvent& event) {
            std::printf("handler %s\n", describe(event.kind));
            std::fflush(stdout);
            if (event.kind != velto::shell::RunEventKind::Ready) return;
            if (!restarted && !late) {
                std::thread([app] { app.request_restart(); }).detach();
                return;
            }
            if (!restarted && installs.try_begin()) {
                std::thread(finish_install_late, app, std::ref(installs)).detach();
            }
            auto window =
                std::dynamic_pointer_cast<velto::shell::WebWindow>(app.get_window("main"));
            gtk_window_close(window->gtk_window());
        });
    std::printf("loop ended\nwindow accepts requests: %s\n",
                shell->handle().get_window("main")->evaluate_script("1") ? "yes" : "no");
    g_exit_begun.store(true);
    velto::exit_shell({.shell = *shell, .installs = &installs}, status);
}
