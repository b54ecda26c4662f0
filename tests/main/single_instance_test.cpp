// The real executable on a private session bus: a later launch hands over
// to the running instance and exits, and the running instance's window
// takes the focus, whatever command line the later launch sends. Each test
// runs under a session bus of its own. How the claim answers calls of
// another shape is the claim's own test, which needs no window.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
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

std::string object_path() {
    std::string path = std::string("/") + k_bus_name;
    for (char& c : path) {
        if (c == '.') c = '/';
        if (c == '-') c = '_';
    }
    return path;
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

bool wait_for(const std::function<bool()>& done,
              std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Whether the process has ended (and waits to be reaped).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

// The process's visible top-level window, once it shows one.
std::string visible_window_of(pid_t pid) {
    std::string window;
    wait_for([&] {
        window = first_line(
            run_command({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)}));
        return !window.empty() || ended(pid);
    });
    return window;
}

bool name_has_owner() {
    return run_command({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                        "--object-path", "/org/freedesktop/DBus", "--method",
                        "org.freedesktop.DBus.NameHasOwner", k_bus_name}) == "(true,)\n";
}

// Moves the X server's input focus to the root window, away from any
// window of the shell.
void focus_root() {
    const auto info = run_command({"xwininfo", "-root"});
    const auto at = info.find("Window id: ");
    ASSERT_NE(at, std::string::npos);
    const auto id = info.substr(at + 11, info.find(' ', at + 11) - at - 11);
    run_command({"xdotool", "windowfocus", "--sync", id});
}

std::string focused_window() {
    return first_line(run_command({"xdotool", "getwindowfocus"}));
}

// The process's resident memory in KiB, from the kernel's own count.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Calls the running instance as a later launch would, with `argv` and
// "/", over a connection of this process: "()" for an empty return,
// otherwise the error's D-Bus name.
std::string hand_over(const std::vector<std::string>& argv) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return error->message;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
    for (const auto& arg : argv) g_variant_builder_add(&args, "s", arg.c_str());
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, k_bus_name, object_path().c_str(), "org.SingleInstance.DBus", "ExecuteCallback",
        g_variant_new("(ass)", &args, "/"), nullptr, G_DBUS_CALL_FLAGS_NONE, 120000, nullptr,
        &error);
    if (reply != nullptr) return g_variant_get_type_string(reply);
    g_autofree char* name = g_dbus_error_get_remote_error(error);
    return name != nullptr ? name : error->message;
}

class SingleInstance : public ::testing::Test {
protected:
    std::unique_ptr<Process> launch(std::vector<std::string> args = {},
                                    std::map<std::string, std::string> extra = {}) {
        std::vector<std::string> argv{m_program};
        argv.insert(argv.end(), args.begin(), args.end());
        auto env = home();
        env.insert(extra.begin(), extra.end());
        return std::make_unique<Process>(argv, env, m_dir.path());
    }

    std::map<std::string, std::string> home() const {
        return {{"HOME", m_dir.path().string()},
                {"XDG_DATA_HOME", (m_dir.path() / "data").string()}};
    }

    // Closes the window the way a window manager does and expects the
    // process to end with status 0.
    static void close(Process& process, const std::string& window) {
        run_command({VELTO_X11_PROBE, "close", window});
        EXPECT_EQ(process.wait(), 0) << process.errors();
    }

    testing::TempDir m_dir;
    std::string m_program = VELTO_DESKTOP_BIN;
};

TEST_F(SingleInstance, LaterLaunchesExitAtOnceWithoutAWindowAndFocusTheRunningOne) {
    auto first = launch();
    const auto window = visible_window_of(first->pid());
    ASSERT_FALSE(window.empty()) << first->errors();
    ASSERT_TRUE(wait_for(name_has_owner));

    const std::vector<std::vector<std::string>> launches{
        {}, {"--new-window", "/tmp/some file.txt", "caf\xc3\xa9", "not utf-8: \xff"}};
    for (const auto& args : launches) {
        focus_root();
        ASSERT_NE(focused_window(), window);
        auto second = launch(args);
        EXPECT_EQ(second->wait(), 0) << second->errors();
        EXPECT_EQ(second->errors(), "");
        EXPECT_TRUE(wait_for([&] { return focused_window() == window; }))
            << "focus stayed on " << focused_window();
        // One window in the whole session, the first instance's.
        EXPECT_EQ(run_command({"xdotool", "search", "--onlyvisible", "--name", "^Velto Studio$"}),
                  window + "\n");
    }
    EXPECT_FALSE(ended(first->pid()));
    close(*first, window);
}

TEST_F(SingleInstance, ALaterLaunchHandsOverBeforeItLoadsTheShellModule) {
    auto first = launch();
    const auto window = visible_window_of(first->pid());
    ASSERT_FALSE(window.empty()) << first->errors();
    ASSERT_TRUE(wait_for(name_has_owner));

    // An executable without its module beside it: it can only hand over.
    testing::TempDir bare;
    const auto tree = testing::copy_shell_tree(bare.path(), testing::WithModule::No);
    focus_root();
    m_program = tree.program.string();
    auto second = launch({"--bare"});
    EXPECT_EQ(second->wait(), 0) << second->errors();
    EXPECT_EQ(second->errors(), "");
    EXPECT_TRUE(wait_for([&] { return focused_window() == window; }))
        << "focus stayed on " << focused_window();

    // With the module in place, a later launch still loads neither it nor
    // WebKit: the dynamic loader's record of the files it opened says so.
    m_program = VELTO_DESKTOP_BIN;
    const auto record = bare.path() / "loaded";
    auto watched =
        launch({"--watched"}, {{"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", record.string()}});
    EXPECT_EQ(watched->wait(), 0) << watched->errors();
    std::ifstream read(record.string() + "." + std::to_string(watched->pid()));
    const std::string loaded((std::istreambuf_iterator<char>(read)),
                             std::istreambuf_iterator<char>());
    EXPECT_NE(loaded.find("libgtk-3.so"), std::string::npos) << loaded.substr(0, 2000);
    EXPECT_EQ(loaded.find("libwebkit2gtk"), std::string::npos);
    EXPECT_EQ(loaded.find("velto-studio-shell.so"), std::string::npos);

    // Once the name is free, the same executable is the instance to run and
    // needs the module.
    close(*first, window);
    m_program = tree.program.string();
    auto alone = launch();
    EXPECT_EQ(alone->wait(), 101);
    EXPECT_EQ(alone->errors().rfind("could not start Velto Studio: ", 0), 0u) << alone->errors();
    EXPECT_NE(alone->errors().find("velto-studio-shell.so"), std::string::npos) << alone->errors();
}

TEST_F(SingleInstance, AHugeCommandLineLeavesNoMemoryBehindAndLaterLaunchesStillFocus) {
    auto first = launch();
    const auto window = visible_window_of(first->pid());
    ASSERT_FALSE(window.empty()) << first->errors();
    ASSERT_TRUE(wait_for(name_has_owner));
    const long before = resident_kib(first->pid());
    ASSERT_GT(before, 0);

    // 600,000 arguments of 64 bytes: 39 MiB of command line, which the
    // running instance has no use for.
    std::vector<std::string> huge(600000, std::string(64, 'x'));
    huge.front() = m_program;
    EXPECT_EQ(hand_over(huge), "()");

    // The instance answers calls one after the other, so once a later,
    // ordinary launch has its answer, the huge one is over and done with.
    focus_root();
    ASSERT_NE(focused_window(), window);
    EXPECT_EQ(hand_over({m_program, "--after"}), "()");
    const long after = resident_kib(first->pid());
    EXPECT_LT(after - before, 100L * 1024)
        << "resident memory went from " << before / 1024 << " MiB to " << after / 1024 << " MiB";
    EXPECT_TRUE(wait_for([&] { return focused_window() == window; }))
        << "focus stayed on " << focused_window();
    close(*first, window);
}

TEST_F(SingleInstance, OfFiveSimultaneousLaunchesExactlyOneRuns) {
    std::vector<std::unique_ptr<Process>> launches;
    for (int i = 0; i < 5; ++i) launches.push_back(launch({"--copy", std::to_string(i)}));

    std::vector<Process*> running;
    ASSERT_TRUE(wait_for([&] {
        running.clear();
        for (auto& p : launches) {
            if (!ended(p->pid())) running.push_back(p.get());
        }
        return running.size() == 1;
    }));
    for (auto& p : launches) {
        if (p.get() != running.front()) {
            EXPECT_EQ(p->wait(), 0) << p->errors();
        }
    }
    const auto window = visible_window_of(running.front()->pid());
    ASSERT_FALSE(window.empty()) << running.front()->errors();
    EXPECT_EQ(run_command({"xdotool", "search", "--onlyvisible", "--name", "^Velto Studio$"}),
              window + "\n");
    close(*running.front(), window);
}

TEST_F(SingleInstance, ALaunchWhileTheFirstIsStillAssemblingExitsAndChangesNothing) {
    auto first = launch();
    // The name is claimed before the window exists; launch the moment it is.
    ASSERT_TRUE(wait_for(name_has_owner, std::chrono::seconds(60)));
    const bool window_yet =
        !run_command({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(first->pid())})
             .empty();
    auto second = launch({"--early"});
    EXPECT_EQ(second->wait(), 0) << second->errors();
    if (window_yet) std::printf("note: the first window was already shown\n");

    const auto window = visible_window_of(first->pid());
    ASSERT_FALSE(window.empty()) << first->errors();
    EXPECT_EQ(run_command({"xdotool", "search", "--onlyvisible", "--name", "^Velto Studio$"}),
              window + "\n");
    EXPECT_TRUE(name_has_owner());
    close(*first, window);
}

TEST_F(SingleInstance, WithoutAReachableBusEveryLaunchRunsInFull) {
    const std::map<std::string, std::string> no_bus{
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (m_dir.path() / "no-bus").string()}};
    auto first = launch({}, no_bus);
    auto second = launch({}, no_bus);
    const auto first_window = visible_window_of(first->pid());
    const auto second_window = visible_window_of(second->pid());
    ASSERT_FALSE(first_window.empty()) << first->errors();
    ASSERT_FALSE(second_window.empty()) << second->errors();
    EXPECT_NE(first_window, second_window);
    EXPECT_EQ(first->errors(), "");
    close(*first, first_window);
    close(*second, second_window);
}

}  // namespace
}  // namespace velto
