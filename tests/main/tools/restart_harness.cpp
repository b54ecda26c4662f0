// A shell with one window that asks for a restart from a worker thread on
// its first run and closes its window on the second. Every run event is
// printed, so a test can follow the exit and the start that follows it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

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

class Printer final : public velto::shell::Facility {
public:
    std::string_view name() const override { return "printer"; }
    velto::Result<void> init(const velto::AppHandle&) override { return {}; }
    void on_run_event(const velto::AppHandle&, const velto::shell::RunEvent& event) override {
        std::printf("facility %s\n", describe(event.kind));
        std::fflush(stdout);
    }
};

}  // namespace

int main(int argc, char** argv) {
    const bool restarted = std::getenv(k_restarted) != nullptr;
    std::printf("start pid=%d args=", static_cast<int>(getpid()));
    for (int i = 1; i < argc; ++i) std::printf("%s%s", i > 1 ? " " : "", argv[i]);
    std::printf("\n");
    std::fflush(stdout);

    auto context = velto::config::make_builtin_context();
    if (!context) return 3;
    velto::shell::ShellBuilder builder(argc, argv);
    builder.add_facility(std::make_unique<Printer>());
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

    return (*shell)->run(
        [restarted](const velto::AppHandle& app, const velto::shell::RunEvent& event) {
            std::printf("handler %s\n", describe(event.kind));
            if (event.kind == velto::shell::RunEventKind::Exit) {
                std::printf("window accepts requests: %s\n",
                            app.get_window("main")->evaluate_script("1") ? "yes" : "no");
            }
            std::fflush(stdout);
            if (event.kind != velto::shell::RunEventKind::Ready) return;
            if (!restarted) {
                setenv(k_restarted, "1", 1);
                std::thread([app] { app.request_restart(); }).detach();
            } else {
                auto window =
                    std::dynamic_pointer_cast<velto::shell::WebWindow>(app.get_window("main"));
                gtk_window_close(window->gtk_window());
            }
        });
}
