// Launches that meet an instance on its way out, on a private session bus,
// each test under a bus of its own. The real executable, with a backend
// that floods it with update requests and never reads its input so that the
// exit's stop line waits out its whole bound, is started again while its
// window closes; the exit itself, with an install under way, meets a
// launch that hands over; and a launch whose owner lets the name go during
// its hand-over. Each ends with a running program.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/shell_tree.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using testing::Process;
using testing::run_command;

constexpr const char* k_bus_name = VELTO_APP_ID ".SingleInstance";

// How long after the close the user starts the program again: well inside
// the exit, which waits a second for the stop line.
constexpr auto k_relaunch_after = std::chrono::milliseconds(200);
// Guards against hanging, not speed goals.
constexpr auto k_wait_limit = std::chrono::seconds(60);

bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + k_wait_limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && text.substr(close + 2, 1) != "Z";
}

std::string visible_window(pid_t pid) {
    const auto found =
        run_command({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
    return found.substr(0, found.find('\n'));
}

// The process that owns the single-instance name; 0 when nobody does.
pid_t name_owner() {
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return 0;
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", k_bus_name), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    guint32 pid = 0;
    if (reply != nullptr) g_variant_get(reply, "(u)", &pid);
    return static_cast<pid_t>(pid);
}

// The backend run by the shell `pid`, by the names the test's backend
// goes by; the web view's own processes are children of the shell too.
std::vector<pid_t> backends_of(pid_t pid) {
    std::istringstream listed(run_command({"pgrep", "-P", std::to_string(pid)}));
    std::vector<pid_t> backends;
    for (pid_t child = 0; listed >> child;) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "velto-studio" || name == "sleep") backends.push_back(child);
    }
    return backends;
}

// Bytes waiting in the pipe that is the standard input of `pid`.
int queued_input(pid_t pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(),
                          O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int queued = -1;
    if (::ioctl(fd, FIONREAD, &queued) != 0) queued = -1;
    ::close(fd);
    return queued;
}

TEST(RelaunchDuringExit, ALaunchWhileTheWindowClosesEndsWithARunningProgram) {
    testing::TempDir dir;
    const auto tree = testing::copy_shell_tree(dir.path());
    {
        std::ofstream script(tree.backend);
        script << "#!/bin/sh\n"
                  "i=0\n"
                  "while [ $i -lt 3000 ]; do echo '{\"action\":\"check_update\"}'; i=$((i+1)); "
                  "done\n"
                  "exec sleep 600\n";
    }
    std::filesystem::permissions(tree.backend, std::filesystem::perms::owner_all);
    const std::map<std::string, std::string> home{
        {"HOME", dir.path().string()}, {"XDG_DATA_HOME", (dir.path() / "data").string()}};

    Process first({tree.program.string()}, home, dir.path());
    std::string window;
    ASSERT_TRUE(wait_for([&] {
        window = visible_window(first.pid());
        return !window.empty() || !alive(first.pid());
    }));
    ASSERT_FALSE(window.empty()) << first.errors();
    // The answers to the requests fill the backend's input, so the stop
    // line will wait for its bound.
    std::vector<pid_t> backends;
    ASSERT_TRUE(wait_for([&] {
        backends = backends_of(first.pid());
        return backends.size() == 1 && queued_input(backends.front()) >= 60 * 1024;
    })) << first.errors();

    run_command({VELTO_X11_PROBE, "close", window});
    std::this_thread::sleep_for(k_relaunch_after);
    Process second({tree.program.string()}, home, dir.path());

    pid_t owner = 0;
    const bool running = wait_for([&] {
        owner = name_owner();
        return owner != 0 && owner != first.pid() && alive(owner) && !visible_window(owner).empty();
    });
    EXPECT_TRUE(running) << "owner " << owner << "\nfirst:\n"
                         << first.errors() << "\nsecond:\n"
                         << second.errors();
    EXPECT_EQ(first.wait(), 0) << first.errors();

    if (owner != 0 && alive(owner)) {
        for (pid_t child : backends_of(owner)) backends.push_back(child);
        if (owner == second.pid()) {
            run_command({VELTO_X11_PROBE, "close", visible_window(owner)});
            EXPECT_EQ(second.wait(), 0) << second.errors();
        } else {
            ::kill(owner, SIGKILL);
        }
    }
    for (pid_t backend : backends) ::kill(backend, SIGKILL);
}

TEST(RelaunchDuringExit, ALaunchHandedOverDuringAnInstallStartsItsProgramOnceTheNameIsFree) {
    testing::TempDir dir;
    const auto launch_dir = dir.path() / "where the launch ran";
    const auto result = dir.path() / "result";
    std::filesystem::create_directories(launch_dir);
    const std::string bus_name = "test.velto.handed-launch.SingleInstance";
    // The program started for the launch is /bin/sh with the launch's
    // arguments: it tells where it runs and whether anyone holds the name.
    const std::string script =
        "pwd > '" + result.string() +
        ".part'; dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus "
        "/org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:" +
        bus_name + " >> '" + result.string() + ".part'; mv '" + result.string() + ".part' '" +
        result.string() + "'";

    Process harness(
        {VELTO_HANDED_LAUNCH_HARNESS, "test.velto.handed-launch", launch_dir.string(), script},
        {{"HOME", dir.path().string()}, {"XDG_DATA_HOME", (dir.path() / "data").string()}},
        dir.path());
    const auto status = harness.wait();
    ASSERT_TRUE(status.has_value()) << "ended by a signal or hung\n" << harness.errors();
    EXPECT_EQ(*status, 0) << harness.errors();
    EXPECT_EQ(harness.output(), "hand-over: answered\n");
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(result); })) << harness.errors();
    std::ifstream in(result);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), launch_dir.string() + "\n   boolean false\n");
}

// An owner on its way out: when a later launch's hand-over reaches it, it
// lets the name go and then answers as the bus answers a call to a name
// that nobody owns. Both go out in this order on one connection, so the
// name is free before the launch reads the answer.
GDBusMessage* release_at_hand_over(GDBusConnection* owner, GDBusMessage* message, gboolean incoming,
                                   gpointer) noexcept {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_member(message), "ExecuteCallback") != 0) {
        return message;
    }
    g_dbus_connection_call(owner, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", k_bus_name),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_autoptr(GDBusMessage) answer = g_dbus_message_new_method_error_literal(
        message, "org.freedesktop.DBus.Error.ServiceUnknown", "the name has no owner");
    g_dbus_connection_send_message(owner, answer, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(message);
    return nullptr;
}

GDBusConnection* new_bus_connection() {
    g_autofree char* address =
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

TEST(RelaunchDuringExit, ALaunchWhoseOwnerLetsTheNameGoDuringItsHandOverRunsItself) {
    testing::TempDir dir;
    const auto tree = testing::copy_shell_tree(dir.path());
    std::ofstream(tree.backend) << "#!/bin/sh\nexec cat > /dev/null\n";
    std::filesystem::permissions(tree.backend, std::filesystem::perms::owner_all);

    g_autoptr(GDBusConnection) owner = new_bus_connection();
    ASSERT_NE(owner, nullptr);
    g_autoptr(GVariant) granted = g_dbus_connection_call_sync(
        owner, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", k_bus_name, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    ASSERT_NE(granted, nullptr);
    g_dbus_connection_add_filter(owner, release_at_hand_over, nullptr, nullptr);

    Process launch(
        {tree.program.string()},
        {{"HOME", dir.path().string()}, {"XDG_DATA_HOME", (dir.path() / "data").string()}},
        dir.path());
    std::string window;
    EXPECT_TRUE(wait_for([&] {
        window = visible_window(launch.pid());
        return (name_owner() == launch.pid() && !window.empty()) || !alive(launch.pid());
    }));
    EXPECT_EQ(name_owner(), launch.pid()) << launch.errors();
    ASSERT_FALSE(window.empty()) << launch.errors();
    run_command({VELTO_X11_PROBE, "close", window});
    EXPECT_EQ(launch.wait(), 0) << launch.errors();
}

}  // namespace
}  // namespace velto
