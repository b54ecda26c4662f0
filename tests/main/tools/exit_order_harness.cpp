// The program's exit with everything it works through: a single-instance
// name on the session bus, a backend that keeps what it is told, and an
// install under way when the exit begins. The exit comes from a restart
// request, so the window is still there when it begins, and so is a
// start-time download. The install's thread looks at the world while the
// exit waits for it and prints what it saw; the restart then starts a
// program that asks the bus whether the name is free.
//
// Usage: exit-order-harness IDENTIFIER RESOURCE_DIR DATA_DIR RECEIVED_FILE
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtk/gtk.h>

#include "backend/backend_state.h"
#include "backend/setup.h"
#include "config/builtin_context.h"
#include "main/shell_exit.h"
#include "main/shell_settings.h"
#include "main/single_instance_claim.h"
#include "platform/shell/shell.h"
#include "platform/task_runtime.h"
#include "support/task_runtime.h"
#include "updates/install_counter.h"

namespace {

std::atomic<bool> g_exit_begun{false};
std::atomic<bool> g_stop_download{false};

bool wait_for(const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!flag.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return flag.load();
}

bool bus_name_owned(const std::string& name) {
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply != nullptr) g_variant_get(reply, "(b)", &owned);
    return owned;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the main thread answers while the exit waits.
struct MainLook {
    GtkWidget* window = nullptr;
    std::atomic<bool> visible{true};
    std::atomic<bool> answered{false};
};

void install_under_way(std::string bus_name, std::filesystem::path received, MainLook* look,
                       velto::updates::InstallCounter* installs) {
    wait_for(g_exit_begun);
    // Straight to the main context, past the poster that the end of the
    // loop has closed: it answers only if the exit keeps the loop running.
    g_idle_add(
        [](gpointer data) noexcept -> gboolean {
            auto* asked = static_cast<MainLook*>(data);
            asked->visible.store(gtk_widget_get_visible(asked->window));
            asked->answered.store(true);
            return G_SOURCE_REMOVE;
        },
        look);
    const bool loop_runs = wait_for(look->answered);
    std::printf("install under way: name %s, loop %s, window %s, backend %s, download %s\n",
                bus_name_owned(bus_name) ? "held" : "free", loop_runs ? "runs" : "blocked",
                look->visible.load() ? "shown" : "hidden",
                read_text(received).empty() ? "not told to stop" : "told to stop",
                g_stop_download.load() ? "told to stop" : "going on");
    std::fflush(stdout);
    installs->finish();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const std::string identifier = argv[1];
    const std::filesystem::path resources = argv[2];
    const std::filesystem::path data_dir = argv[3];
    const std::filesystem::path received = argv[4];
    const std::string bus_name = velto::single_instance_names(identifier).bus_name;

    auto claim = velto::claim_single_instance(identifier, {"exit-order-harness"});
    if (!claim) return 3;
    auto context = velto::config::make_builtin_context();
    if (!context) return 4;

    // The program started after the exit asks the bus about the name.
    std::string ask =
        "exec dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus "
        "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:" +
        bus_name;
    char shell_name[] = "exit-order-harness";
    char dash_c[] = "-c";
    char* restart_argv[] = {shell_name, dash_c, ask.data(), nullptr};
    velto::shell::ShellBuilder builder(3, restart_argv);

    std::shared_ptr<velto::backend::Backend> backend;
    std::shared_ptr<velto::shell::WebWindow> window;
    builder.set_setup([&](velto::shell::Shell& shell) -> velto::Result<void> {
        velto::shell::WindowOptions options;
        options.label = "main";
        options.url = "velto://localhost/index.html";
        auto created = shell.create_window(std::move(options));
        if (!created) return velto::fail(created.error(), "window");
        window = std::dynamic_pointer_cast<velto::shell::WebWindow>(*created);
        backend =
            velto::backend::Backend::create(*created, std::make_shared<velto::BackendOrigin>(), {},
                                            velto::testing::test_runtime(), shell.poster());
        if (auto made = velto::backend::create_data_dir(data_dir); !made) return made;
        backend->launch(velto::backend::backend_path(resources), data_dir, "");
        return {};
    });
    auto settings = velto::shell_settings(*context, velto::testing::test_runtime());
    settings.restart_program = "/bin/sh";
    auto shell = std::move(builder).build(std::move(settings));

    velto::updates::InstallCounter installs([] { g_main_context_wakeup(nullptr); });
    MainLook look;
    guint source = 0;
    const int status =
        shell->run([&](const velto::AppHandle&, const velto::shell::RunEvent& event) {
            if (event.kind != velto::shell::RunEventKind::Ready) return;
            // Once the backend runs, an install begins and asks for the restart.
            using Step = std::function<bool()>;
            source = g_timeout_add_full(
                G_PRIORITY_DEFAULT, 5,
                [](gpointer data) noexcept -> gboolean {
                    return (*static_cast<Step*>(data))() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
                },
                new Step([&] {
                    if (!backend || !backend->pid()) return false;
                    source = 0;
                    look.window = GTK_WIDGET(window->gtk_window());
                    if (!installs.try_begin()) return true;
                    std::thread(install_under_way, bus_name, received, &look, &installs).detach();
                    shell->handle().request_restart();
                    return true;
                }),
                [](gpointer data) noexcept { delete static_cast<Step*>(data); });
        });
    if (source != 0) g_source_remove(source);
    g_exit_begun.store(true);
    velto::exit_shell({.shell = *shell,
                       .installs = &installs,
                       .backend = backend.get(),
                       .claim = claim.get(),
                       .stop_download = &g_stop_download},
                      status);
}
