// A backend that floods the shell or stops reading its input: the shell's
// memory, threads and waits stay bounded, and the exit stays prompt.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

using namespace std::chrono_literals;
using test::RecordingWindow;
using test::TempDir;

std::size_t thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    }
    return 0;
}

// A backend written as a script: it runs `body` with its output going to
// the shell. It ends at the end of its input only if `body` reads it.
struct FloodingBackend {
    FloodingBackend(std::string_view body, BackendOptions options, UpdateRun run_update = {})
        : window(std::make_shared<RecordingWindow>()) {
        program = dir.path() / "velto-studio";
        test::write_file(program, "#!/bin/sh\n" + std::string(body));
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
        if (!run_update) run_update = [] { return std::string("answer"); };
        record = Backend::create(window, origin, UpdateRequests{false, std::move(run_update)},
                                 velto::testing::test_runtime(), std::make_shared<MainLoopPoster>(),
                                 options);
        record->launch(program, dir.path(), "start");
    }

    ~FloodingBackend() {
        // Whatever the test left running goes now.
        if (pid > 0) ::kill(pid, SIGKILL);
    }

    TempDir dir;
    std::filesystem::path program;
    std::shared_ptr<RecordingWindow> window;
    SharedBackendOrigin origin = std::make_shared<BackendOrigin>();
    std::shared_ptr<Backend> record;
    pid_t pid = -1;
};

const std::string k_ready = R"({"ready":"http://127.0.0.1:8765/"})";

TEST(Flood, BackendThatNeverReadsCannotHoldUpTheShell) {
    BackendOptions options{1h};
    options.max_pending_input = 64 * 1024;
    options.exit_flush_limit = 200ms;
    // Announces itself, then never reads its input again.
    FloodingBackend backend("echo '" + k_ready + "'\nexec sleep 600\n", options);
    backend.pid = backend.record->pid().value_or(-1);
    ASSERT_TRUE(test::wait_until([&] { return backend.record->ready(); }));

    // Far more than the pipe and the queue hold; every send returns at once.
    const std::string sentence(1000, 's');
    for (int i = 0; i < 10'000; ++i) backend.record->send(status_message(false, sentence));
    EXPECT_LE(backend.record->pending_input(), options.max_pending_input);

    // The exit gives up on the backend after the flush limit instead of
    // waiting for it for ever.
    backend.record->stop();
    EXPECT_EQ(backend.record->pending_input(), 0U);
}

TEST(Flood, LinesQueuedAtExitReachABackendThatReadsLate) {
    BackendOptions options{1h};
    options.exit_flush_limit = 20s;
    // Reads nothing for a while, so the pipe fills and lines wait in the
    // queue; then reads everything.
    FloodingBackend backend("echo '" + k_ready + "'\nsleep 0.5\ncat > \"$2/received\"\n", options);
    ASSERT_TRUE(test::wait_until([&] { return backend.record->ready(); }));
    const std::string sentence(1000, 'q');
    constexpr int k_messages = 300;  // well past the pipe's 64 KiB
    for (int i = 0; i < k_messages; ++i) backend.record->send(status_message(false, sentence));
    EXPECT_GT(backend.record->pending_input(), 0U);

    backend.record->stop();
    ASSERT_TRUE(test::wait_until([&] {
        const std::string received = test::read_file(backend.dir.path() / "received");
        return received.size() >= 5 && received.ends_with("stop\n");
    }));
    const std::string received = test::read_file(backend.dir.path() / "received");
    const std::string status = serialize_line(status_message(false, "start"));
    std::string expected = status;
    for (int i = 0; i < k_messages; ++i)
        expected += serialize_line(status_message(false, sentence));
    EXPECT_EQ(received, expected + "stop\n");
}

TEST(Flood, UpdateRequestsKeepThreadsAndMemoryBoundedAndTheRuntimeFree) {
    BackendOptions options{1h};
    options.max_pending_input = 64 * 1024;
    options.exit_flush_limit = 100ms;
    std::atomic<int> runs{0};
    // Each run takes a while, as one that asks the network would.
    FloodingBackend backend(
        "i=0\nwhile [ $i -lt 100000 ]; do echo '{\"action\":\"check_update\"}'; i=$((i+1)); done\n"
        "exec sleep 600\n",
        options, [&runs] {
            ++runs;
            std::this_thread::sleep_for(20ms);
            return std::string("answer");
        });
    backend.pid = backend.record->pid().value_or(-1);
    const std::size_t threads_before = thread_count();

    // While the flood goes on, other work on the shared runtime (the
    // internal scheme's answers run there) is still done promptly.
    for (int round = 0; round < 5; ++round) {
        std::atomic<bool> done{false};
        ASSERT_TRUE(velto::testing::test_runtime().spawn([&done] { done = true; }));
        ASSERT_TRUE(test::wait_until([&] { return done.load(); }));
        test::pump_for(100ms);
        EXPECT_LE(thread_count(), threads_before + 4);
        EXPECT_LE(backend.record->pending_input(), options.max_pending_input);
    }
    // One run at a time answers every request that waited for it.
    EXPECT_GT(runs.load(), 0);
    EXPECT_LT(runs.load(), 1000);
    backend.record->stop();
}

// Update runs ask the network, so requests never start one beside another:
// those that come while a run is under way wait for it and are all
// answered by the one run after it.
TEST(Flood, UpdateRequestsWaitForTheRunUnderWayAndShareTheNextOne) {
    std::atomic<int> runs{0};
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::mutex gate_mutex;
    std::condition_variable gate_changed;
    bool gate_open = false;
    const auto open_gate = [&] {
        const std::lock_guard lock(gate_mutex);
        gate_open = true;
        gate_changed.notify_all();
    };
    // The first run lasts until the test opens the gate.
    UpdateRun run = [&] {
        if (running.fetch_add(1) > 0) overlapped = true;
        const int number = ++runs;
        if (number == 1) {
            std::unique_lock lock(gate_mutex);
            gate_changed.wait_for(lock, test::k_patience, [&] { return gate_open; });
        }
        --running;
        return "answer " + std::to_string(number);
    };

    BackendOptions options{1h};
    options.exit_flush_limit = 20s;
    // One request; five more once the test says so; then the output ends.
    FloodingBackend backend(
        "echo '{\"action\":\"check_update\"}'\n"
        "i=0\nwhile [ ! -e \"$2/go\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
        "for i in 1 2 3 4 5; do echo '{\"action\":\"check_update\"}'; done\n"
        "exec 1>&-\ncat > \"$2/received\"\n",
        options, run);
    backend.pid = backend.record->pid().value_or(-1);
    struct OpenAtEnd {
        std::function<void()> open;
        ~OpenAtEnd() { open(); }
    } open_at_end{open_gate};

    ASSERT_TRUE(test::wait_until([&] { return runs.load() == 1; }));
    test::write_file(backend.dir.path() / "go", "");
    // The output ends after the five requests, so once the window shows the
    // stopped notice they all wait for the first run.
    ASSERT_TRUE(backend.window->wait_for_script(k_stopped_notice));
    EXPECT_EQ(runs.load(), 1);
    open_gate();

    const auto received = [&] { return test::read_file(backend.dir.path() / "received"); };
    ASSERT_TRUE(test::wait_until([&] { return test::count_lines(received()) >= 6; }));
    std::string expected = serialize_line(status_message(false, "answer 1"));
    for (int i = 0; i < 5; ++i) expected += serialize_line(status_message(false, "answer 2"));
    EXPECT_EQ(received(), expected);
    EXPECT_EQ(runs.load(), 2);
    EXPECT_FALSE(overlapped.load());
    backend.record->stop();
}

TEST(Flood, ReadyFloodShowsOnlyTheLatestPage) {
    // 100k valid announcements, the last one on another port.
    FloodingBackend backend(
        "i=0\nwhile [ $i -lt 100000 ]; do echo '" + k_ready +
            "'; i=$((i+1)); done\necho '{\"ready\":\"http://127.0.0.1:9999/last\"}'\n"
            "exec cat > /dev/null\n",
        {1h});
    ASSERT_TRUE(test::wait_until([&] {
        const auto navigations = backend.window->navigations();
        return !navigations.empty() && navigations.back() == "http://127.0.0.1:9999/last";
    }));
    EXPECT_LT(backend.window->navigations().size(), 10'000U) << "navigations are folded together";
    EXPECT_EQ(backend.origin->text, "http://127.0.0.1:9999");
    backend.record->stop();
}

}  // namespace
}  // namespace velto::backend
