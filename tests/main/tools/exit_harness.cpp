// A shell with the program's own settings and its own end, whose window
// closes while the start page's answer is still held on a worker. The
// answer waits until the process is on its way out: handlers run at exit
// let it go on, after the static state constructed since they were
// registered has been destroyed, and it prints what it served.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "config/builtin_context.h"
#include "main/shell_exit.h"
#include "main/shell_settings.h"
#include "platform/shell/shell.h"
#include "support/task_runtime.h"

namespace {

std::atomic<bool> g_in_flight{false};
std::atomic<bool> g_release{false};
std::atomic<bool> g_answered{false};

void wait_for(const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!flag.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void release_answer_at_exit() {
    g_release.store(true);
    wait_for(g_answered);
}

gboolean close_when_in_flight(gpointer window) noexcept {
    if (!g_in_flight.load()) return G_SOURCE_CONTINUE;
    std::printf("closing with an answer in flight\n");
    std::fflush(stdout);
    gtk_window_close(static_cast<velto::shell::WebWindow*>(window)->gtk_window());
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    // Registered before anything else, so it runs after every static
    // destructor that could run at exit.
    std::atexit(release_answer_at_exit);

    auto context = velto::config::make_builtin_context();
    if (!context) return 3;
    auto settings = velto::shell_settings(*context, velto::testing::test_runtime());
    settings.internal_answer = [real = settings.internal_answer](std::string_view url,
                                                                 std::string_view origin) {
        g_in_flight.store(true);
        wait_for(g_release);
        auto response = real(url, origin);
        std::printf("answered %d with %zu bytes\n", response.status, response.body.size());
        std::fflush(stdout);
        g_answered.store(true);
        return response;
    };

    velto::shell::ShellBuilder builder(argc, argv);
    builder.set_setup([](velto::shell::Shell& shell) -> velto::Result<void> {
        velto::shell::WindowOptions options;
        options.label = "main";
        options.url = "velto://localhost/index.html";
        auto window = shell.create_window(std::move(options));
        if (!window) return velto::fail(window.error(), "window");
        g_timeout_add(2, close_when_in_flight, window->get());
        return {};
    });
    auto shell = std::move(builder).build(std::move(settings));
    const int status = shell->run({});
    velto::exit_shell({.shell = *shell}, status);
}
