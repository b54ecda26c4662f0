// The channel end to end: a scripted backend, a real child process, writes
// its lines; the test watches what the window is asked to do and what the
// backend receives.
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/backend_state.h"
#include "backend/notices.h"
#include "backend/wire.h"
#include "platform/main_loop_poster.h"
#include "platform/task_runtime.h"
#include "support.h"
#include "support/task_runtime.h"

namespace velto::backend {
namespace {

using test::RecordingWindow;
using test::ScriptedBackend;
using test::TempDir;

// Holds the same sentence as Session::k_sentence, wrapped as the backend receives it. The two must
// change together, because the tests compare the received bytes exactly.
const std::string k_status_line =
    R"({"configured":false,"status":"Unsigned preview: signed updates are not configured yet."})"
    "\n";

// Zero times gives an empty string, so a case that expects no status message compares against
// "stop\n" alone.
std::string repeat(const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

// A running scripted backend, launched the way the shell launches it. The
// test's thread is the main thread: it runs the main context while it waits.
struct Session {
    // Members are built in declaration order, so the directory, poster and origin, which have
    // their own initialisers, exist before the record that takes them. The one-hour option keeps
    // the slow-start notice from turning up among the scripts that the tests compare exactly.
    explicit Session(std::string_view output,
                     ScriptedBackend::Output after_output = ScriptedBackend::Output::Close,
                     RecordingWindow::Navigation navigation = RecordingWindow::Navigation::Accept,
                     BackendOptions options = {std::chrono::hours(1)})
        : backend(dir.path() / "resources", output, after_output),
          window(std::make_shared<RecordingWindow>(navigation)),
          record(Backend::create(window, origin,
                                 UpdateRequests{false, [] { return std::string(k_sentence); }},
                                 velto::testing::test_runtime(), poster, options)) {
        std::filesystem::create_directories(data_dir());
        // The launch gets the same sentence that the update check returns, so each status line a
        // test expects reads alike.
        record->launch(backend.program(), data_dir(), std::string(k_sentence));
    }

    [[nodiscard]] std::filesystem::path data_dir() const { return dir.path() / "data"; }

    // Ends the session as the shell's exit does and returns every line the
    // backend received.
    std::string stop_and_collect() {
        // The stop line has to go out first: the script reads its input until then. Waiting for it
        // to finish means that the text returned is complete. The check is an EXPECT because
        // ASSERT cannot be used in a function that returns a value.
        record->stop();
        EXPECT_TRUE(test::wait_until([&] { return backend.finished(); }));
        return backend.received();
    }

    static constexpr std::string_view k_sentence =
        "Unsigned preview: signed updates are not configured yet.";

    // Declared first, so it exists before the members that use its path and is removed after they
    // are destroyed.
    TempDir dir;
    SharedMainLoopPoster poster = std::make_shared<MainLoopPoster>();
    ScriptedBackend backend;
    std::shared_ptr<RecordingWindow> window;
    // Shared with the record, which writes the accepted origin here for the tests to read.
    SharedBackendOrigin origin = std::make_shared<BackendOrigin>();
    std::shared_ptr<Backend> record;
};

struct ChannelCase {
    const char* name;
    std::string output;                    // what the backend writes
    // In order of announcement. An empty list also means that the record must not become ready.
    std::vector<std::string> navigations;  // what the window is asked to show
    std::optional<std::string> origin;     // the recorded backend origin
    // One for each accepted announcement and one for each update request that is let through: two
    // announcements give 2, and an announcement that hides an action gives 1.
    std::size_t status_messages;           // how many the backend receives before "stop"
};

// Has no line ending, so that each case can add its own or leave it out.
const std::string k_ready = R"({"ready":"http://127.0.0.1:8765"})";

const ChannelCase k_cases[] = {
    {"explicit_port", k_ready + "\n", {"http://127.0.0.1:8765/"}, "http://127.0.0.1:8765", 1},
    {"shorthand_ipv4",
     R"({"ready":"http://127.1:8765/"})"
     "\n",
     {"http://127.0.0.1:8765/"},
     "http://127.0.0.1:8765",
     1},
    {"hexadecimal_ipv4",
     R"({"ready":"http://0x7f.0.0.1:9000"})"
     "\n",
     {"http://127.0.0.1:9000/"},
     "http://127.0.0.1:9000",
     1},
    {"upper_case_scheme",
     R"({"ready":"HTTP://127.0.0.1:9000/Studio"})"
     "\n",
     {"http://127.0.0.1:9000/Studio"},
     "http://127.0.0.1:9000",
     1},
    {"path_query_fragment_kept",
     R"({"ready":"http://127.0.0.1:8765/studio/open?project=a b&x=1#top"})"
     "\n",
     {"http://127.0.0.1:8765/studio/open?project=a%20b&x=1#top"},
     "http://127.0.0.1:8765",
     1},
    {"localhost_rejected",
     R"({"ready":"http://localhost:8765/"})"
     "\n",
     {},
     std::nullopt,
     0},
    {"ipv6_loopback_rejected",
     R"({"ready":"http://[::1]:8765/"})"
     "\n",
     {},
     std::nullopt,
     0},
    {"https_rejected",
     R"({"ready":"https://127.0.0.1:8765/"})"
     "\n",
     {},
     std::nullopt,
     0},
    {"no_port_rejected",
     R"({"ready":"http://127.0.0.1/"})"
     "\n",
     {},
     std::nullopt,
     0},
    {"port_80_rejected",
     R"({"ready":"http://127.0.0.1:80/"})"
     "\n",
     {},
     std::nullopt,
     0},
    {"other_address_rejected",
     R"({"ready":"http://127.0.0.2:8765/"})"
     "\n",
     {},
     std::nullopt,
     0},
    {"not_absolute_rejected",
     R"({"ready":"127.0.0.1:8765"})"
     "\n",
     {},
     std::nullopt,
     0},
    {"crlf", k_ready + "\r\n", {"http://127.0.0.1:8765/"}, "http://127.0.0.1:8765", 1},
    {"last_line_without_line_feed",
     k_ready,
     {"http://127.0.0.1:8765/"},
     "http://127.0.0.1:8765",
     1},
    {"ready_hides_action",
     R"({"ready":"http://127.0.0.1:8765","action":"check_update"})"
     "\n",
     {"http://127.0.0.1:8765/"},
     "http://127.0.0.1:8765",
     1},
    {"rejected_ready_still_hides_action",
     R"({"ready":"http://localhost:8765","action":"check_update"})"
     "\n",
     {},
     std::nullopt,
     0},
    {"non_string_ready_lets_action_through",
     R"({"ready":true,"action":"check_update"})"
     "\n",
     {},
     std::nullopt,
     1},
    {"two_update_requests",
     "{\"action\":\"check_update\"}\n{\"action\":\"check_update\"}\n",
     {},
     std::nullopt,
     2},
    {"other_actions_ignored",
     "{\"action\":\"check_updates\"}\n{\"action\":\"Check_update\"}\n{\"action\":\"stop\"}\n",
     {},
     std::nullopt,
     0},
    {"second_ready_replaces_the_origin",
     k_ready + "\n" +
         R"({"ready":"http://127.0.0.1:9999/again"})"
         "\n",
     {"http://127.0.0.1:8765/", "http://127.0.0.1:9999/again"},
     "http://127.0.0.1:9999",
     2},
    {"invalid_utf8_ends_reading", "{\"note\":\"\xff\"}\n" + k_ready + "\n", {}, std::nullopt, 0},
    {"nesting_128_accepted",
     R"({"ready":"http://127.0.0.1:8765","deep":)" + repeat("[", 127) + repeat("]", 127) + "}\n",
     {"http://127.0.0.1:8765/"},
     "http://127.0.0.1:8765",
     1},
    {"nesting_129_ignored",
     R"({"ready":"http://127.0.0.1:8765","deep":)" + repeat("[", 128) + repeat("]", 128) + "}\n",
     {},
     std::nullopt,
     0},
    {"malformed_lines_skipped",
     "not json\n[1]\n{\"ready\":\"http://127.0.0.1:8765\"} trailing\n\n" + k_ready + "\n",
     {"http://127.0.0.1:8765/"},
     "http://127.0.0.1:8765",
     1},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const ChannelCase& c, std::ostream* out) {
    *out << c.name;
}

class Channel : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(Channel, ActsOnTheBackendsLines) {
    const ChannelCase& c = GetParam();
    Session session(c.output);

    // The script closes its output and lives on, reading its input.
    ASSERT_TRUE(session.window->wait_for_script(k_stopped_notice));
    // Comparing the whole list also shows that no other notice came up and that this one was shown
    // only once.
    EXPECT_EQ(session.window->scripts(), std::vector<std::string>{std::string(k_stopped_notice)});
    // Announcements that arrive together are folded: the latest is shown,
    // earlier ones may be skipped.
    const auto navigations = session.window->navigations();
    if (c.navigations.empty()) {
        EXPECT_EQ(navigations, std::vector<std::string>{});
    } else {
        // Has to be an ASSERT, since back() on an empty vector is undefined.
        ASSERT_FALSE(navigations.empty());
        EXPECT_EQ(navigations.back(), c.navigations.back());
        for (const auto& shown : navigations) {
            // For two announcements, both the pair and the second address alone pass, but an
            // address that was never announced fails.
            EXPECT_NE(std::find(c.navigations.begin(), c.navigations.end(), shown),
                      c.navigations.end())
                << shown;
        }
    }
    EXPECT_EQ(session.record->ready(), !c.navigations.empty());
    EXPECT_EQ(session.origin->text, c.origin);
    // The child records its input at its own pace. The lower bound only decides when to go on; the
    // exact comparison below catches a surplus message.
    EXPECT_TRUE(test::wait_until(
        [&] { return test::count_lines(session.backend.received()) >= c.status_messages; }));
    EXPECT_EQ(session.stop_and_collect(), repeat(k_status_line, c.status_messages) + "stop\n");
}

// The case name becomes the end of the test's name, as in
// Lines/Channel.ActsOnTheBackendsLines/crlf, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Lines, Channel, ::testing::ValuesIn(k_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Channel, LinesHaveNoMaximumLength) {
    const std::string padding(10'000'000, 'p');
    // The padding appears in an ignored field and again in the address, which makes one line of
    // over 20 million bytes. The short request after it shows that reading goes on at the right
    // place.
    Session session(R"({"padding":")" + padding + R"(","ready":"http://127.0.0.1:8765/)" + padding +
                    "\"}\n"
                    R"({"action":"check_update"})"
                    "\n");
    ASSERT_TRUE(session.window->wait_for_script(k_stopped_notice));
    EXPECT_EQ(session.window->navigations(),
              std::vector<std::string>{"http://127.0.0.1:8765/" + padding});
    // One message answers the announcement and one the update request.
    EXPECT_TRUE(
        test::wait_until([&] { return test::count_lines(session.backend.received()) >= 2; }));
    EXPECT_EQ(session.stop_and_collect(), k_status_line + k_status_line + "stop\n");
}

// The notice follows the end of the backend's output, not the end of its process.
TEST(Channel, StoppedNoticeWhileTheBackendLivesOn) {
    Session session(k_ready + "\n");
    ASSERT_TRUE(session.window->wait_for_script(k_stopped_notice));
    // Still running: it reads the stop line that follows.
    const pid_t pid = *session.record->pid();
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the program name in parentheses, and Z marks a process that has
    // exited but has not been reaped.
    EXPECT_EQ(stat.find(") Z"), std::string::npos) << stat;
    EXPECT_EQ(session.stop_and_collect(), k_status_line + "stop\n");
}

TEST(Channel, InvalidUtf8EndsReadingWhileOutputStaysOpen) {
    // The bytes C0 80 are an overlong encoding, which UTF-8 forbids. As the output stays open, the
    // notice can only come from the bad bytes and not from an end of output.
    Session session("\xc0\x80\n" + k_ready + "\n", ScriptedBackend::Output::KeepOpen);
    ASSERT_TRUE(session.window->wait_for_script(k_stopped_notice));
    EXPECT_TRUE(session.window->navigations().empty());
    EXPECT_EQ(session.stop_and_collect(), "stop\n");
}

TEST(Channel, StopIsSentOnceAndEmptiesTheRecord) {
    // With no output and the pipe left open, nothing else can bring up a notice before the stop.
    Session session("", ScriptedBackend::Output::KeepOpen);
    session.record->stop();
    EXPECT_FALSE(session.record->pid().has_value());
    session.record->stop();
    // Neither the second stop nor this message may reach the backend, so the text received below
    // is a single stop line.
    session.record->send(status_message(false, "after stop"));
    ASSERT_TRUE(test::wait_until([&] { return session.backend.finished(); }));
    EXPECT_EQ(session.backend.received(), "stop\n");
    // The supervisor has stopped with the exit: the end of the backend's
    // output that follows shows nothing any more.
    test::pump_for(std::chrono::milliseconds(100));
    EXPECT_EQ(session.window->scripts(), std::vector<std::string>{});
}

TEST(Channel, NothingHappensBeforeTheLaunchOrAfterTheStop) {
    TempDir dir;
    ScriptedBackend backend(dir.path(), "");
    auto window = std::make_shared<RecordingWindow>();
    const auto poster = std::make_shared<MainLoopPoster>();
    const auto record = Backend::create(window, std::make_shared<BackendOrigin>(), {},
                                        velto::testing::test_runtime(), poster);
    // Without a backend there is nobody to write to.
    record->send(status_message(false, "nobody listens"));
    // The message is dropped, not queued for a later launch.
    EXPECT_EQ(record->pending_input(), 0U);
    record->stop();

    // A launch the start sequence posts after the exit has stopped the
    // record is dropped, although the main loop still takes posts; so is
    // one called directly.
    bool ran = false;
    // A true result says only that the main loop took the post. The record still decides, when the
    // post's turn comes, whether the function runs.
    EXPECT_TRUE(record->post([&](Backend& self) {
        ran = true;
        self.launch(backend.program(), dir.path(), "too late");
    }));
    // Gives the loop time to reach the post; without it the next check would pass before anything
    // could have run.
    test::pump_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(ran);
    record->launch(backend.program(), dir.path(), "too late");
    test::pump_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(record->pid().has_value());
    EXPECT_FALSE(backend.started());
    // The refused launches must not show a launch failure either.
    EXPECT_EQ(window->scripts(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velto::backend
