// The real executable, started the way a user starts it, watched through
// the X server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/builtin_context.h"
#include "support/gui_support.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using testing::Process;
using testing::run_command;

std::map<std::string, std::string> private_home(const std::filesystem::path& dir) {
    return {{"HOME", dir.string()}, {"XDG_DATA_HOME", (dir / "data").string()}};
}

// The visible top-level window of `pid`, once it exists. xdotool gives up
// when another client's window goes away during its search, so this asks
// again rather than waiting inside xdotool.
std::string window_of(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        auto found =
            run_command({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
        if (!found.empty()) return found.substr(0, found.find('\n'));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

int geometry(const std::string& info, const std::string& field) {
    std::smatch match;
    if (!std::regex_search(info, match, std::regex(field + ":\\s+(\\d+)"))) return -1;
    return std::stoi(match[1]);
}

// _NET_WM_ICON: width, height, then one ARGB cardinal a pixel.
std::vector<unsigned long> icon_property(const std::string& window) {
    auto text = run_command({"xprop", "-id", window, "-notype", "32c", "_NET_WM_ICON"});
    std::vector<unsigned long> values;
    const auto equals = text.find('=');
    if (equals == std::string::npos) return values;
    std::istringstream numbers(text.substr(equals + 1));
    for (std::string item; std::getline(numbers, item, ',');) values.push_back(std::stoul(item));
    return values;
}

TEST(DesktopProcess, ShowsItsTitledWindowAndEndsWithStatusZeroWhenClosed) {
    testing::TempDir dir;
    Process desktop({VELTO_DESKTOP_BIN}, private_home(dir.path()), dir.path());
    const auto window = window_of(desktop.pid());
    ASSERT_FALSE(window.empty()) << desktop.errors();

    EXPECT_EQ(run_command({"xdotool", "getwindowname", window}), "Velto Studio\n");
    const auto info = run_command({"xwininfo", "-id", window});
    EXPECT_EQ(geometry(info, "Width"), 1150) << info;
    EXPECT_EQ(geometry(info, "Height"), 800) << info;

    // The window shows the built-in default icon.
    auto context = config::make_builtin_context();
    ASSERT_TRUE(context.has_value());
    const auto& icon = (*context)->window_icon;
    std::vector<unsigned long> expected{32, 32};
    for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
        expected.push_back((static_cast<unsigned long>(icon.rgba[i + 3]) << 24) |
                           (icon.rgba[i] << 16) | (icon.rgba[i + 1] << 8) | icon.rgba[i + 2]);
    }
    const auto shown = icon_property(window);
    ASSERT_GE(shown.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), shown.begin()));

    run_command({VELTO_X11_PROBE, "close", window});
    EXPECT_EQ(desktop.wait(), 0) << desktop.errors();
}

TEST(DesktopProcess, StartUpFailuresEndWithTheirMessageAndStatus) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> changes;  // on top of a private home
        int status;
        const char* message_start;
    };
    testing::TempDir dir;
    std::ofstream(dir.path() / "a-file") << "not a directory";
    const std::vector<Case> cases{
        {"no display",
         {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
         101,
         "Failed to initialize gtk backend!: "},
        {"data home below a file",
         {{"XDG_DATA_HOME", (dir.path() / "a-file" / "data").string()}},
         1,
         "Failed to setup app: "},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        testing::TempDir run;
        auto changes = private_home(run.path());
        for (const auto& [name, value] : row.changes) changes[name] = value;
        Process desktop({VELTO_DESKTOP_BIN}, changes, run.path());
        EXPECT_EQ(desktop.wait(), row.status);
        const auto errors = desktop.errors();
        EXPECT_EQ(errors.rfind(row.message_start, 0), 0u) << errors;
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    }
}

// The descriptors the restarted harness may hold: those of the standard
// three that its first run was given. Anything above them that the first
// run had came from the test and must not reach the new program either.
std::string standard_of(const std::string& output) {
    const std::string marker = "descriptors ";
    const auto at = output.find(marker);
    if (at == std::string::npos) return "?";
    std::istringstream listed(output.substr(at + marker.size(), output.find('\n', at) - at));
    std::string kept;
    for (int fd = 0; listed >> fd;) {
        if (fd <= 2) kept += (kept.empty() ? "" : " ") + std::to_string(fd);
    }
    return kept;
}

TEST(DesktopProcess, AnInstallsRestartEndsTheLoopThroughTheNormalExitAndStartsAgainInPlace) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        // What the first run prints after its start.
        std::string first_run;
    };
    const std::vector<Case> cases{
        // The install ends while the loop runs. "ready" is left in the
        // buffer: it arrives only if the restart flushes it.
        {"while running", {"one", "two"}, "ready\n"},
        // The install ends while the exit waits for it, after the user
        // closed the window: still one restart, from the exit.
        {"during the exit", {"--late"}, "ready\nthe install's thread asks for the restart\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        std::vector<std::string> argv{VELTO_RESTART_HARNESS};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        Process harness(argv, private_home(dir.path()), dir.path());
        ASSERT_EQ(harness.wait(), 0) << harness.errors();

        std::string args;
        for (const auto& arg : row.args) args += (args.empty() ? "" : " ") + arg;
        const std::string start = "start pid=" + std::to_string(harness.pid()) + " args=" + args;
        const auto output = harness.output();
        const std::string first_start =
            output.substr(0, output.find('\n', output.find('\n') + 1) + 1);
        EXPECT_EQ(output, first_start + row.first_run + start + "\ndescriptors " +
                              standard_of(output) + "\nready\n");
        EXPECT_EQ(first_start.rfind(start + "\ndescriptors ", 0), 0u) << first_start;
    }
}

TEST(DesktopProcess,
     TheExitHidesTheWindowKeepsTheLoopAndTheNameThroughAnInstallThenStopsTheBackendAndRestarts) {
    testing::TempDir dir;
    // A backend that keeps what it is told, where the shell looks for it.
    const auto appdir = dir.path() / "appdir";
    const auto backend = appdir / "usr" / VELTO_RESOURCE_SUBDIR / "python" / "velto-studio";
    const auto received = dir.path() / "received";
    std::filesystem::create_directories(backend.parent_path());
    std::ofstream(backend) << "#!/bin/sh\nexec cat > '" << received.string() << "'\n";
    std::filesystem::permissions(backend, std::filesystem::perms::owner_all);

    auto env = private_home(dir.path());
    env["APPDIR"] = appdir.string();
    Process harness({VELTO_EXIT_ORDER_HARNESS, "test.velto.exit-order", received.string()}, env,
                    dir.path());
    const auto status = harness.wait();
    ASSERT_TRUE(status.has_value()) << "ended by a signal or hung\n" << harness.errors();
    ASSERT_EQ(*status, 0) << harness.errors();
    // While the install ran: the name held, the loop answering, the window
    // off the screen and the backend not yet told to stop. Then the program
    // started in its place found the name free.
    EXPECT_EQ(harness.output(),
              "install under way: name held, loop runs, window hidden, backend not told to stop\n"
              "   boolean false\n");
    // The stop line reached the backend after the install.
    const auto told = [&] {
        std::ifstream in(received);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    EXPECT_TRUE(testing::spin_until([&] { return told() == "stop\n"; })) << told();
}

}  // namespace
}  // namespace velto
