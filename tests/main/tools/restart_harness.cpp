// A shell with one window whose first run asks for a restart and whose
// second run closes its window. Every run event is printed, so a test can
// follow the exit and the start that follows it. Each start also prints
// the descriptors it was given, and the first run leaves one open without
// close-on-exec, as libraries do. What the exit handler prints is left in
// the buffer of standard output: the restart must flush it.
//
// With "--late" the first run asks for the restart from another thread
// while the exit waits for that thread, after the loop has ended, as an
// install that ends during the exit does.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/builtin_context.h"
#include "main/shell_settings.h"
#include "platform/shell/shell.h"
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
        case velto::shell::RunEventKind::Exit:
            return "Exit";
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

class Printer final : public velto::shell::Facility {
public:
    std::string_view name() const override { return "printer"; }
    velto::Result<void> init(const velto::AppHandle&) override { return {}; }
    void on_run_event(const velto::AppHandle&, const velto::shell::RunEvent& event) override {
        std::printf("facility %s\n", describe(event.kind));
        std::fflush(stdout);
    }
};

// Stands in for the updater: at the exit it waits for an install that
// ends meanwhile and asks for the restart from its own thread.
class LateInstall final : public velto::shell::Facility {
public:
    std::string_view name() const override { return "late install"; }
    velto::Result<void> init(const velto::AppHandle&) override { return {}; }
    void on_run_event(const velto::AppHandle& app, const velto::shell::RunEvent& event) override {
        if (event.kind != velto::shell::RunEventKind::Exit) return;
        std::thread([app] { app.request_restart(); }).join();
        // Not reached when the installing thread starts the new program.
        std::printf("the install's thread asked for the restart and went on\n");
        std::fflush(stdout);
    }
};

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
    builder.add_facility(std::make_unique<Printer>());
    if (late && !restarted) builder.add_facility(std::make_unique<LateInstall>());
    builder.set_setup([](velto::shell::Shell& shell) -> velto::Result<void> {
        velto::shell::WindowOptions options;
        options.label = "main";
        options.url = "velto://localhost/index.html";
        auto window = shell.create_window(std::move(options));
        if (!window) return velto::fail(window.error().message);
        return {};
    });
    auto settings = velto::shell_settings(*context);
    // Resolved at start, as the shell does, so that a restart starts the
    // file that stands at this path by then.
    if (auto program = velto::updates::resolve_program_path())
        settings.restart_program = program->path;
    auto shell = std::move(builder).build(std::move(settings));
    if (!shell) return 4;

    setenv(k_restarted, "1", 1);
    return (*shell)->run(
        [restarted, late](const velto::AppHandle& app, const velto::shell::RunEvent& event) {
            std::printf("handler %s\n", describe(event.kind));
            if (event.kind == velto::shell::RunEventKind::Exit) {
                std::printf("window accepts requests: %s\n",
                            app.get_window("main")->evaluate_script("1") ? "yes" : "no");
                return;
            }
            std::fflush(stdout);
            if (event.kind != velto::shell::RunEventKind::Ready) return;
            if (!restarted && !late) {
                std::thread([app] { app.request_restart(); }).detach();
            } else {
                auto window =
                    std::dynamic_pointer_cast<velto::shell::WebWindow>(app.get_window("main"));
                gtk_window_close(window->gtk_window());
            }
        });
}
