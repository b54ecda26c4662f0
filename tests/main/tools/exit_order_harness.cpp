// The real shell with a single-instance name, a backend that keeps what it
// is told, and an install under way when the user closes the window. The
// install's thread looks at the world while the exit waits for it, prints
// what it saw, then asks for the restart; the program started in its place
// asks the bus whether the name is free.
//
// Usage: exit-order-harness IDENTIFIER RECEIVED_FILE
// The backend is found as the shell finds it, under $APPDIR.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "single_instance/single_instance_claim.h"
#include "studio_harness.h"

namespace {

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

bool wait_for(const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!flag.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return flag.load();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string identifier = argv[1];
    const std::filesystem::path received = argv[2];
    const std::string bus_name = velto::single_instance_names(identifier).bus_name;

    // The program started after the exit asks the bus about the name.
    std::string ask =
        "exec dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus "
        "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:" +
        bus_name;
    char shell_name[] = "exit-order-harness";
    char dash_c[] = "-c";
    char* restart_argv[] = {shell_name, dash_c, ask.data(), nullptr};

    velto::Launch launch;
    launch.argc = 3;
    launch.argv = restart_argv;
    launch.program = velto::updates::ProgramPath{"/bin/sh"};
    launch.claim = velto::claim_single_instance(identifier, {"exit-order-harness"});
    if (!launch.claim) return 3;
    auto studio = velto::harness::assemble_or_exit(std::move(launch), 4);

    static MainLook look;
    velto::harness::when_window_shown([&studio, bus_name, received](GtkWindow* window) {
        look.window = GTK_WIDGET(window);
        // Once the backend runs, an install begins and the user closes the
        // window.
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 5,
            [](gpointer data) noexcept -> gboolean {
                if (!std::filesystem::exists(*static_cast<std::filesystem::path*>(data))) {
                    return G_SOURCE_CONTINUE;
                }
                gtk_window_close(GTK_WINDOW(look.window));
                return G_SOURCE_REMOVE;
            },
            new std::filesystem::path(received),
            [](gpointer data) noexcept { delete static_cast<std::filesystem::path*>(data); });
        auto ticket = studio->installs().try_begin();
        if (!ticket) std::exit(5);
        std::thread([&studio, bus_name, received, ticket = std::move(*ticket)]() mutable {
            if (!velto::harness::wait_for_exit(studio->installs())) std::exit(6);
            // Straight to the main context, past the poster that the end of
            // the loop has closed: it answers only if the exit keeps the
            // loop running.
            g_idle_add(
                [](gpointer) noexcept -> gboolean {
                    look.visible.store(gtk_widget_get_visible(look.window));
                    look.answered.store(true);
                    return G_SOURCE_REMOVE;
                },
                nullptr);
            const bool loop_runs = wait_for(look.answered);
            std::printf("install under way: name %s, loop %s, window %s, backend %s\n",
                        bus_name_owned(bus_name) ? "held" : "free", loop_runs ? "runs" : "blocked",
                        look.visible.load() ? "shown" : "hidden",
                        read_text(received).empty() ? "not told to stop" : "told to stop");
            std::fflush(stdout);
            studio->restart_request().ask(std::move(ticket));
        }).detach();
    });
    studio->run();
}
