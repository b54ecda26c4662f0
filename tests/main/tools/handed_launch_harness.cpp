// The real shell with a single-instance name and an install under way when
// the window closes: a later launch hands over while the exit waits for
// the install, which then ends without a restart. The program the exit
// starts for that launch is /bin/sh, so the launch's arguments make it a
// script of the test's choosing. The harness prints how the hand-over was
// answered.
//
// Usage: handed-launch-harness IDENTIFIER LAUNCH_DIR SCRIPT
#include <cstdio>
#include <string>
#include <thread>

#include <gio/gio.h>

#include "single_instance/single_instance_claim.h"
#include "studio_harness.h"

namespace {

// Calls the running instance as a later launch does.
std::string hand_over(const velto::SingleInstanceNames& names, const std::string& launch_dir,
                      const std::string& script) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return error->message;
    const char* argv[] = {"a later launch", "-c", script.c_str(), nullptr};
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, names.bus_name.c_str(), names.object_path.c_str(), "org.SingleInstance.DBus",
        "ExecuteCallback", g_variant_new("(^ass)", argv, launch_dir.c_str()), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    return reply != nullptr ? "answered" : error->message;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string identifier = argv[1];
    const std::string launch_dir = argv[2];
    const std::string script = argv[3];

    velto::Launch launch;
    launch.argc = argc;
    launch.argv = argv;
    launch.program = velto::updates::ProgramPath{"/bin/sh"};
    launch.claim = velto::claim_single_instance(identifier, {"handed-launch-harness"});
    if (!launch.claim) return 3;
    auto studio = velto::harness::assemble_or_exit(std::move(launch), 4);

    velto::harness::when_window_shown([&](GtkWindow* window) {
        auto ticket = studio->installs().try_begin();
        if (!ticket) std::exit(5);
        std::thread([&, ticket = std::move(*ticket)]() mutable {
            if (!velto::harness::wait_for_exit(studio->installs())) std::exit(6);
            const std::string answer =
                hand_over(velto::single_instance_names(identifier), launch_dir, script);
            std::printf("hand-over: %s\n", answer.c_str());
            std::fflush(stdout);
            // The install ends without asking for a restart.
            const velto::updates::InstallTicket done = std::move(ticket);
        }).detach();
        gtk_window_close(window);
    });
    studio->run();
}
