// Set-up as the shell runs it, with the reference Studio backend from the
// resource directory beside this program; the test plays the browser.
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "backend/backend_state.h"
#include "backend/line_reader.h"
#include "backend/message.h"
#include "backend/notices.h"
#include "backend/setup.h"
#include "backend/spawn.h"
#include "config/builtin_context.h"
#include "platform/main_loop_poster.h"
#include "platform/task_runtime.h"
#include "studio/backend_start.h"
#include "support.h"
#include "support/task_runtime.h"

namespace velto::backend {
namespace {

const std::string k_status_line =
    R"({"configured":false,"status":"Unsigned preview: signed updates are not configured yet."})"
    "\n";

TEST(ReferenceBackend, TalksWithTheShellAndServesItsPage) {
    test::TempDir dir;
    const auto record = dir.path() / "received";
    ASSERT_EQ(::setenv("XDG_DATA_HOME", (dir.path() / "share").c_str(), 1), 0);
    ASSERT_EQ(::setenv("VELTO_STUDIO_RECORD", record.c_str(), 1), 0);
    auto context = config::make_builtin_context();
    ASSERT_TRUE(context) << context.error().message;
    auto window = std::make_shared<test::RecordingWindow>();
    auto origin = std::make_shared<BackendOrigin>();
    const auto data_dir = config::application_data_dir((*context)->config);
    ASSERT_TRUE(data_dir) << data_dir.error().message;
    const auto resources = config::resource_dir((*context)->package);
    ASSERT_TRUE(resources) << resources.error().message;

    // The shell's own steps: the record with its report-only run on
    // request, the data directory, then the start sequence.
    const auto main = std::make_shared<MainLoopPoster>();
    const auto backend = Backend::create(window, origin, backend_update_requests(nullptr),
                                         velto::testing::test_runtime(), main);
    const auto created = create_data_dir(*data_dir);
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "share" / VELTO_APP_ID));
    // Signed updates are off in this build, so nothing installs and nothing
    // asks for a restart.
    RestartRequest restart(main, [] {});
    const auto started = start_backend(velto::testing::test_runtime(), main, restart, nullptr,
                                       backend, *data_dir, backend_path(*resources));
    ASSERT_TRUE(started) << started.error().message;

    ASSERT_TRUE(test::wait_until([&] { return !window->navigations().empty(); }));
    const std::string url = window->navigations().front();
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0U) << url;
    const int port = std::stoi(url.substr(17));
    EXPECT_EQ(origin->text, url.substr(0, url.size() - 1));
    ASSERT_TRUE(test::wait_until([&] { return test::read_file(record) == k_status_line; }));

    const auto page = test::http_exchange(port, "GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(page);
    for (const char* part :
         {"id=\"check-updates\"", "href=\"/about\"", "href=\"https://example.com/\"",
          "target=\"_blank\"", "href=\"http://example.net/\"",
          "Unsigned preview: signed updates are not configured yet."}) {
        EXPECT_NE(page->find(part), std::string::npos) << part;
    }

    // "Check for updates" in the page posts this request.
    const auto answer =
        test::http_exchange(port, "POST /check-update HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find(" 204 "), std::string::npos) << *answer;
    ASSERT_TRUE(
        test::wait_until([&] { return test::read_file(record) == k_status_line + k_status_line; }));
    const auto state = test::http_exchange(port, "GET /state HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(state);
    EXPECT_NE(state->find(R"({"messages": [{"configured": false, "status": "Unsigned preview)"),
              std::string::npos)
        << *state;

    const pid_t pid = *backend->pid();
    backend->stop();
    EXPECT_TRUE(test::wait_until([&] { return !test::process_exists(pid); }));
    EXPECT_EQ(test::read_file(record), k_status_line + k_status_line + "stop\n");
}

TEST(ReferenceBackend, EndsAtTheEndOfItsInput) {
    // As when the shell is killed: no stop line, the input just ends. The
    // data directory need not be valid UTF-8, and a record that cannot be
    // written is no reason to fail.
    test::TempDir dir;
    ASSERT_EQ(::setenv("VELTO_STUDIO_RECORD", (dir.path() / "no such dir" / "received").c_str(), 1),
              0);
    auto spawned = spawn_backend(VELTO_STUDIO_BACKEND, dir.path() / "data \xff");
    ASSERT_TRUE(spawned) << spawned.error().message;
    LineReader reader(fd_source(spawned->output.get()));
    const auto ready = reader.next_line();
    ASSERT_TRUE(ready);
    EXPECT_EQ(parse_message(*ready).kind, MessageKind::Ready) << *ready;
    const pid_t pid = spawned->pid;
    spawned->input.reset();
    // Nobody else collects this child's status here.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    EXPECT_TRUE(test::wait_until([&] { return !test::process_exists(pid); }));
    EXPECT_FALSE(reader.next_line()) << "nothing else on its output";
}

}  // namespace
}  // namespace velto::backend
