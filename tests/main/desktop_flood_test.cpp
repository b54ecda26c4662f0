// The real executable with a backend that floods it with update requests
// and never reads its input: the shell stays bounded and still closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/shell_tree.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using testing::Process;
using testing::run_command;

// A field of /proc/PID/status in its own unit (kB for sizes).
long status_field(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

TEST(DesktopFlood, BackendThatFloodsAndNeverReadsLeavesTheShellBoundedAndClosable) {
    testing::TempDir dir;
    // The shell finds its resources beside its executable, so a copy of it
    // gets a backend of the test's making.
    const auto tree = testing::copy_shell_tree(dir.path());
    const auto& backend = tree.backend;
    {
        std::ofstream script(backend);
        script << "#!/bin/sh\n"
                  "i=0\n"
                  "while [ $i -lt 100000 ]; do echo '{\"action\":\"check_update\"}'; i=$((i+1)); "
                  "done\n"
                  "exec sleep 600\n";
    }
    std::filesystem::permissions(backend, std::filesystem::perms::owner_all);

    Process desktop(
        {tree.program.string()},
        {{"HOME", dir.path().string()}, {"XDG_DATA_HOME", (dir.path() / "data").string()}},
        dir.path());
    std::string window;
    for (int tries = 0; tries < 600 && window.empty(); ++tries) {
        window = run_command(
            {"xdotool", "search", "--onlyvisible", "--pid", std::to_string(desktop.pid())});
        if (window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(window.empty()) << desktop.errors();
    window = window.substr(0, window.find('\n'));

    // Watch the shell while the flood goes on.
    long peak_threads = 0;
    long peak_rss_kb = 0;
    for (int sample = 0; sample < 60; ++sample) {
        peak_threads = std::max(peak_threads, status_field(desktop.pid(), "Threads"));
        peak_rss_kb = std::max(peak_rss_kb, status_field(desktop.pid(), "VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("flood: peak threads %ld, peak resident %ld MiB\n", peak_threads,
                peak_rss_kb / 1024);
    // Unbounded growth reached 80 threads and gigabytes within these seconds.
    EXPECT_LT(peak_threads, 48);
    EXPECT_LT(peak_rss_kb, 1024L * 1024);

    // The backend never reads, so it never sees the end of its input; it
    // goes when the test is done.
    const std::string children = run_command({"pgrep", "-P", std::to_string(desktop.pid())});
    const auto closing = std::chrono::steady_clock::now();
    run_command({VELTO_X11_PROBE, "close", window});
    EXPECT_EQ(desktop.wait(), 0) << desktop.errors();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - closing);
    std::printf("flood: closed in %lld ms\n", static_cast<long long>(took.count()));
    std::istringstream pids(children);
    for (std::string child; pids >> child;) run_command({"kill", "-KILL", child});
}

}  // namespace
}  // namespace velto
