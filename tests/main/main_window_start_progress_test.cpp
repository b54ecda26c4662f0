// The start page's status line while a start-time install downloads: the
// update run's reports, made on a worker thread through the watch the start
// sequence hands the run, shown in the real start page; then the notices,
// which always win, and the backend's page, which no report may touch.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "backend/notices.h"
#include "main_window_fixture.h"
#include "studio/backend_start.h"
#include "studio/start_progress.h"

namespace velto {
namespace {

using namespace std::chrono_literals;

const std::string k_no_status_line = "(no status line)";

class StartProgress : public MainWindow {
protected:
    // The line the assembly makes, reached through the watch the start
    // sequence hands the update run, with a shorter interval.
    void make_line(std::chrono::milliseconds interval) {
        m_line = StartProgressLine::create(m_window, m_origin, m_shell->poster(), interval);
        m_watch = start_run_watch({.line = m_line});
    }

    // Reports from a worker thread, as the update run makes them.
    void report_from_worker(const std::string& version, std::uint64_t received,
                            std::optional<std::uint64_t> total) {
        std::thread([&] {
            m_watch.progress({.version = version, .received = received, .total = total});
        }).join();
    }

    std::string status() {
        const auto value = nlohmann::json::parse(
            testing::evaluate(m_view,
                              "(function(){var line=document.getElementById('status');"
                              "return line?line.textContent:null;})()"),
            nullptr, false);
        return value.is_string() ? value.get<std::string>() : k_no_status_line;
    }

    bool shows(const std::string& text) {
        return testing::spin_until([&] { return status() == text; }, 20s);
    }

    // Counts every write to the status line from here on.
    void count_writes() {
        testing::evaluate(m_view,
                          "window.statusWrites=0;new MutationObserver(function(records){"
                          "window.statusWrites+=records.length;}).observe("
                          "document.getElementById('status'),"
                          "{childList:true,characterData:true,subtree:true});true");
    }

    int writes() { return std::stoi(testing::evaluate(m_view, "window.statusWrites")); }

    std::shared_ptr<StartProgressLine> m_line;
    updates::StartRunWatch m_watch;
};

TEST_F(StartProgress, ShowsTheLatestReportAFewTimesASecondThenOpeningAgain) {
    const auto interval = 100ms;
    make_line(interval);
    count_writes();

    // A burst far faster than the line may change: only some reports are
    // shown, the last one always.
    const auto begun = std::chrono::steady_clock::now();
    std::thread worker([&] {
        for (std::uint64_t received = 0; received <= 12'400'000; received += 6'200) {
            m_watch.progress({.version = "0.3.7", .received = received, .total = 48'000'000});
            std::this_thread::sleep_for(100us);
        }
    });
    EXPECT_TRUE(shows("Downloading Studio 0.3.7: 12.4 MB of 48.0 MB")) << status();
    worker.join();
    testing::settle(3 * interval);
    const auto elapsed = std::chrono::steady_clock::now() - begun;
    const auto bound = elapsed / interval + 2;
    EXPECT_GE(writes(), 1);
    EXPECT_LE(writes(), bound) << "over " << elapsed / 1ms << " ms";

    report_from_worker("0.3.7", 20'000'000, std::nullopt);
    EXPECT_TRUE(shows("Downloading Studio 0.3.7: 20.0 MB")) << status();

    // The download is over: back to the start page's own words, and a
    // report that still comes shows nothing.
    m_line->finish();
    EXPECT_TRUE(shows("Opening your Studio\u2026")) << status();
    report_from_worker("0.3.7", 30'000'000, 48'000'000);
    testing::settle(5 * interval);
    EXPECT_EQ(status(), "Opening your Studio\u2026");
}

struct NoticeCase {
    const char* name;
    std::string_view notice;
    // Whether the window shows it as its last page.
    bool final;
    // What the status line says once the notice shows.
    std::string shown;
};

void PrintTo(const NoticeCase& row, std::ostream* out) {
    *out << row.name;
}

class StartProgressNotice : public StartProgress,
                            public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(StartProgressNotice, StaysOverEveryLaterReport) {
    const NoticeCase& row = GetParam();
    make_line(20ms);
    report_from_worker("0.3.7", 1'000'000, 48'000'000);
    ASSERT_TRUE(shows("Downloading Studio 0.3.7: 1.0 MB of 48.0 MB")) << status();

    const std::string notice(row.notice);
    ASSERT_TRUE(row.final ? m_window->end_on_script(notice) : m_window->evaluate_script(notice));
    ASSERT_TRUE(shows(row.shown)) << status();
    const std::string noticed_body = body();

    report_from_worker("0.3.7", 2'000'000, 48'000'000);
    m_line->finish();
    testing::settle(300ms);
    EXPECT_EQ(status(), row.shown);
    EXPECT_EQ(body(), noticed_body);
}

INSTANTIATE_TEST_SUITE_P(
    Notices, StartProgressNotice,
    ::testing::Values(
        NoticeCase{"SlowStart", backend::k_slow_start_notice, false,
                   "Studio is taking longer to start. Close and reopen it if this continues."},
        NoticeCase{
            "LaunchFailure", backend::k_launch_failure_notice, false,
            "Studio could not start. Reinstall this preview; your data stays on this computer."},
        NoticeCase{"Stopped", backend::k_stopped_notice, true, k_no_status_line}),
    [](const ::testing::TestParamInfo<NoticeCase>& info) { return info.param.name; });

TEST_F(StartProgress, AVersionWithMarkupIsShownAsText) {
    make_line(20ms);
    const std::string version = "<img src=x onerror=\"document.title='run'\">'\\\"</p>\u2028";
    report_from_worker(version, 512, 2'048);
    EXPECT_TRUE(shows("Downloading Studio " + version + ": 512 bytes of 2.0 kB")) << status();
    EXPECT_EQ(testing::evaluate(m_view, "document.getElementById('status').children.length"), "0");
    EXPECT_EQ(testing::evaluate(m_view, "document.images.length"), "0");
    EXPECT_EQ(testing::evaluate(m_view, "document.title"), "\"Velto Studio\"");
}

TEST_F(StartProgress, NothingIsWrittenIntoTheBackendsPage) {
    // The backend's page has a line of the same name and words.
    m_backend.page("/", "<!doctype html><meta charset=utf-8><p id=status>Opening your Studio…</p>");
    announce_and_show(m_backend.origin() + "/");
    make_line(20ms);
    report_from_worker("0.3.7", 1'000'000, 48'000'000);
    testing::settle(300ms);
    EXPECT_EQ(status(), "Opening your Studio…");
}

}  // namespace
}  // namespace velto
