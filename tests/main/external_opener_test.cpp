#include "platform/gui/external_opener.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/errors.h"
#include "support/stub_launchers.h"
#include "support/temp_dir.h"

namespace velto::gui {
namespace {

using testing::StubLaunchers;
using testing::TempDir;

constexpr const char* k_url = "https://example.com/a?b=c#d";

// Waits for the detached launchers to write; they are not our children, so
// there is nothing to wait on but their output.
std::vector<std::string> wait_for_lines(const StubLaunchers& stubs, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stubs.lines().size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return stubs.lines();
}

// Children of this process, running or not yet reaped.
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == getpid()) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

class OpenUrl : public ::testing::Test {
protected:
    void use_path(const std::filesystem::path& bin) { setenv("PATH", bin.c_str(), 1); }

    TempDir m_dir;
};

TEST_F(OpenUrl, StartsTheFirstLauncherThatStarts) {
    struct Case {
        const char* name;
        std::vector<std::string> present;
        std::vector<std::string> not_executable;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"all", testing::k_all_launchers, {}, std::string("xdg-open ") + k_url},
        {"no xdg-open", {"gio", "gnome-open", "kde-open"}, {}, std::string("gio open ") + k_url},
        {"gnome and kde", {"gnome-open", "kde-open"}, {}, std::string("gnome-open ") + k_url},
        {"kde only", {"kde-open"}, {}, std::string("kde-open -- ") + k_url},
        {"xdg-open not executable", {"gio"}, {"xdg-open"}, std::string("gio open ") + k_url},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        StubLaunchers stubs(dir.path(), row.present);
        for (const auto& name : row.not_executable) {
            stubs.add(name, "echo \"" + name + " $*\" >> \"$LOG\"\n", false);
        }
        use_path(stubs.bin());
        ASSERT_TRUE(open_url(k_url).has_value());
        EXPECT_EQ(wait_for_lines(stubs, 1), std::vector<std::string>{row.expected});
    }
}

TEST_F(OpenUrl, FailsWhenNoLauncherStarts) {
    StubLaunchers stubs(m_dir.path(), {});
    use_path(stubs.bin());
    auto opened = open_url(k_url);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().is(PlatformError::Spawn)) << opened.error().message;
}

TEST_F(OpenUrl, StartsANamedApplicationInsteadWhenGivenOne) {
    StubLaunchers stubs(m_dir.path(), {"xdg-open", "my-browser"});
    use_path(stubs.bin());
    ASSERT_TRUE(open_url(k_url, std::string("my-browser")).has_value());
    EXPECT_EQ(wait_for_lines(stubs, 1),
              std::vector<std::string>{std::string("my-browser ") + k_url});
}

TEST_F(OpenUrl, LeavesTheLauncherDetachedWithTheDefaultBrokenPipeSignal) {
    StubLaunchers stubs(m_dir.path(), {});
    const auto release = m_dir.path() / "release";
    // The launcher keeps running until the test lets it go, then reports
    // its ignored signals (SigIgn, a hexadecimal mask).
    stubs.add("xdg-open", "while [ ! -e '" + release.string() +
                              "' ]; do sleep 0.02; done\n"
                              "grep SigIgn /proc/$$/status | tr -d '\\t' >> \"$LOG\"\n");
    use_path(stubs.bin());
    std::signal(SIGPIPE, SIG_IGN);

    ASSERT_TRUE(open_url(k_url).has_value());  // returns while the launcher still runs
    EXPECT_TRUE(children().empty()) << "the launcher or a helper is still this process's child";

    std::ofstream(release) << "go";
    auto lines = wait_for_lines(stubs, 1);
    std::signal(SIGPIPE, SIG_DFL);
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(lines[0].rfind("SigIgn:", 0), 0u) << lines[0];
    const auto ignored = std::stoull(lines[0].substr(7), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << lines[0];
}

}  // namespace
}  // namespace velto::gui
