// The program's exit with a single-instance name and an install under way
// when the window closes: a later launch hands over while the exit waits
// for the install, which then ends without a restart. The program the exit
// starts for that launch is /bin/sh, so the launch's arguments make it a
// script of the test's choosing. The harness prints how the hand-over was
// answered.
//
// Usage: handed-launch-harness IDENTIFIER LAUNCH_DIR SCRIPT
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "config/builtin_context.h"
#include "main/shell_exit.h"
#include "main/shell_settings.h"
#include "main/single_instance_claim.h"
#include "platform/shell/shell.h"
#include "support/task_runtime.h"
#include "updates/install_counter.h"

namespace {

std::atomic<bool> g_exit_begun{false};

// Calls the running instance as a later launch does once its exit has
// begun, then lets the install end.
void hand_over_during_install(velto::SingleInstanceNames names, std::string launch_dir,
                              std::string script, velto::updates::InstallCounter* installs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!g_exit_begun.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    std::string answer = error != nullptr ? error->message : "";
    if (bus != nullptr) {
        const char* argv[] = {"a later launch", "-c", script.c_str(), nullptr};
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            bus, names.bus_name.c_str(), names.object_path.c_str(), "org.SingleInstance.DBus",
            "ExecuteCallback", g_variant_new("(^ass)", argv, launch_dir.c_str()), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        answer = reply != nullptr ? "answered" : error->message;
    }
    std::printf("hand-over: %s\n", answer.c_str());
    std::fflush(stdout);
    installs->finish();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string identifier = argv[1];

    auto claim = velto::claim_single_instance(identifier, {"handed-launch-harness"});
    if (!claim) return 3;
    auto context = velto::config::make_builtin_context();
    if (!context) return 4;

    velto::shell::ShellBuilder builder(argc, argv);
    std::shared_ptr<velto::shell::WebWindow> window;
    builder.set_setup([&](velto::shell::Shell& shell) -> velto::Result<void> {
        velto::shell::WindowOptions options;
        options.label = "main";
        options.url = "velto://localhost/index.html";
        auto created = shell.create_window(std::move(options));
        if (!created) return velto::fail(created.error(), "window");
        window = std::dynamic_pointer_cast<velto::shell::WebWindow>(*created);
        return {};
    });
    auto shell =
        std::move(builder).build(velto::shell_settings(*context, velto::testing::test_runtime()));
    claim->serve([main = shell->poster()] { return !main->closed(); });

    velto::updates::InstallCounter installs([] { g_main_context_wakeup(nullptr); });
    const int status =
        shell->run([&](const velto::AppHandle&, const velto::shell::RunEvent& event) {
            if (event.kind != velto::shell::RunEventKind::Ready || !installs.try_begin()) return;
            std::thread(hand_over_during_install, velto::single_instance_names(identifier),
                        std::string(argv[2]), std::string(argv[3]), &installs)
                .detach();
            g_idle_add(
                [](gpointer closing) noexcept -> gboolean {
                    gtk_window_close(static_cast<GtkWindow*>(closing));
                    return G_SOURCE_REMOVE;
                },
                window->gtk_window());
        });
    g_exit_begun.store(true);
    velto::exit_shell(
        {.shell = *shell, .installs = &installs, .claim = claim.get(), .program = "/bin/sh"},
        status);
}
