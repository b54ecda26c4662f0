// Launching the backend: what the child process gets, what a failed launch
// shows, the start-up watchdog, and the directories of set-up.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/backend_state.h"
#include "backend/errors.h"
#include "backend/notices.h"
#include "backend/setup.h"
#include "backend/spawn.h"
#include "platform/main_loop_poster.h"
#include "platform/task_runtime.h"
#include "support.h"
#include "support/task_runtime.h"

namespace velto::backend {
namespace {

using namespace std::literals;
using test::RecordingWindow;
using test::ScriptedBackend;
using test::TempDir;

// Puts the watchdog far beyond the length of a test run, so tests that use it can wait for other
// notices without the slow-start notice turning up among them.
constexpr auto k_never = std::chrono::hours(1);

// A record launched straight on the test's thread, which stands for the
// main thread.
std::shared_ptr<Backend> launch(const std::filesystem::path& program,
                                const std::filesystem::path& data_dir, WindowHandle window,
                                std::chrono::milliseconds watchdog) {
    // The origin is made here and not handed back, so tests judge a launch by the window's scripts
    // and navigations and by the record itself. Each test that calls this also calls stop() on the
    // record, even when nothing was started.
    auto backend = Backend::create(std::move(window), std::make_shared<BackendOrigin>(),
                                   UpdateRequests{false, [] { return std::string("sentence"); }},
                                   velto::testing::test_runtime(),
                                   std::make_shared<MainLoopPoster>(), {watchdog});
    backend->launch(program, data_dir, "start status");
    return backend;
}

// The link text identifies what a descriptor refers to, for example "/dev/null" or "pipe:[4711]",
// and is the same in both processes and for both ends of a pipe. A link that cannot be read gives
// an empty string instead of an exception, as when the descriptor is closed in the meantime.
std::string fd_target(const std::filesystem::path& link) {
    std::error_code ignored;
    return std::filesystem::read_symlink(link, ignored).native();
}

// Whether `signal` is in the mask named `field` ("SigIgn", "SigBlk") of a
// /proc/PID/status excerpt.
bool in_mask(const std::string& status, const std::string& field, int signal) {
    // The callers expect false, so a missing field returns true: an excerpt that was never written
    // then fails the test instead of passing it.
    const auto at = status.find(field + ":\t");
    if (at == std::string::npos) return true;
    // Skips the name, the colon and the tab, then reads 16 hexadecimal digits. Signal n is bit n -
    // 1: SIGPIPE is 13, so a mask of 0000000000001000 has it set.
    const auto mask = std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
    return (mask >> (signal - 1)) & 1U;
}

TEST(Launch, ChildGetsExactlyItsArgumentsPipesAndSignals) {
    TempDir dir;
    ScriptedBackend backend(dir.path() / "Velto Studio", "", ScriptedBackend::Output::KeepOpen);
    // A data directory that is not valid UTF-8 must reach the backend byte for byte.
    const std::filesystem::path data_dir = dir.path() / "data \xff\xfe \xc3(";
    std::filesystem::create_directories(data_dir);

    // Descriptors the shell holds without close-on-exec must not reach the
    // backend, nor may a signal that this thread blocks.
    const int leaked_file = ::open("/dev/zero", O_RDONLY);
    int leaked_pipe[2];
    ASSERT_EQ(::pipe(leaked_pipe), 0);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);

    // A child inherits the signal mask of the calling thread and exec keeps it, so the spawn has
    // to happen while SIGUSR1 is blocked. The mask is put back before the assertion, which leaves
    // the test on failure and would otherwise leave the signal blocked for later tests.
    auto spawned = spawn_backend(backend.program(), data_dir);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_TRUE(spawned) << spawned.error().message;
    ASSERT_TRUE(test::wait_until([&] { return backend.started(); }));

    // The recorded form ends each argument with a NUL, so no byte in the path can blur where an
    // argument stops. The s suffix keeps the NUL inside the literal, which would otherwise end
    // after "--data".
    EXPECT_EQ(backend.arguments(), "--data\0"s + data_dir.native() + '\0');
    // The test process ignores SIGPIPE like the shell; the backend must not.
    ASSERT_EQ(std::signal(SIGPIPE, SIG_IGN), SIG_IGN);
    // An ignored signal stays ignored across exec, unlike one with a handler, so this holds only
    // if SIGPIPE is reset for the child.
    EXPECT_FALSE(in_mask(backend.signal_state(), "SigIgn", SIGPIPE));
    EXPECT_FALSE(in_mask(backend.signal_state(), "SigBlk", SIGUSR1)) << backend.signal_state();
    // The mark must be set in the environment of the test process, as getenv() returns null for an
    // absent variable.
    EXPECT_EQ(backend.environment_mark(), std::getenv("VELTO_TEST_MARK"));
    EXPECT_EQ(backend.working_dir(), std::filesystem::current_path().native() + "\n");

    // Standard output is the pipe whose read end the shell holds, standard
    // error the null device.
    const auto self_fd = [](int fd) { return fd_target("/proc/self/fd/" + std::to_string(fd)); };
    // The recorded streams are one line each for input, output and error, so the text before the
    // first line feed is the child's standard input.
    const std::string input = backend.streams().substr(0, backend.streams().find('\n'));
    EXPECT_EQ(input.rfind("pipe:[", 0), 0U) << input;
    EXPECT_EQ(backend.streams(), input + "\n" + self_fd(spawned->output.get()) + "\n/dev/null\n");
    // Input and output must be two separate pipes, or the backend would read back its own lines.
    EXPECT_NE(input, self_fd(spawned->output.get()));
    // Our own ends are close-on-exec, so later children of the shell do not
    // hold the backend's pipes open.
    EXPECT_EQ(::fcntl(spawned->output.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    // One end of the leaked pipe is enough here, because the write end has the same link text.
    const std::vector<std::string> canaries = {
        self_fd(leaked_file),
        self_fd(leaked_pipe[0]),
    };
    std::vector<std::string> leaks;
    // Compares what the descriptors refer to and not their numbers, since the child may use the
    // same number for something else.
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(spawned->pid) + "/fd")) {
        const std::string target = fd_target(entry.path());
        if (std::find(canaries.begin(), canaries.end(), target) != canaries.end()) {
            leaks.push_back(entry.path().filename().native() + " " + target);
        }
    }
    // Comparing with an empty list makes a failure print the number and target of each leaked
    // descriptor.
    EXPECT_EQ(leaks, std::vector<std::string>{});
    ::close(leaked_file);
    ::close(leaked_pipe[0]);
    ::close(leaked_pipe[1]);
}

TEST(Launch, BackendThatEndsIsReapedAndStaysRecordedUntilStop) {
    TempDir dir;
    const auto program = dir.path() / "velto-studio";
    test::write_file(program, "#!/bin/sh\nexit 3\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    auto window = std::make_shared<RecordingWindow>();
    const auto backend = launch(program, dir.path(), window, k_never);

    ASSERT_TRUE(backend->pid().has_value());
    // The number is copied now because stop() clears it from the record.
    const pid_t pid = *backend->pid();
    EXPECT_TRUE(window->wait_for_script(k_stopped_notice));
    // A child that has ended stays in the process table until its status is collected, so its
    // disappearance proves that it was waited for.
    EXPECT_TRUE(test::wait_until([&] { return !test::process_exists(pid); }))
        << "no zombie is left behind";
    EXPECT_TRUE(backend->pid().has_value());
    // The stop line now meets a broken pipe, which is ignored.
    backend->stop();
    EXPECT_FALSE(backend->pid().has_value());
}

TEST(Launch, BackendEndsWhenTheShellLetsGoOfItsInput) {
    TempDir dir;
    ScriptedBackend backend(dir.path(), "", ScriptedBackend::Output::KeepOpen);
    // Spawned without a record, so the test holds the pipe ends itself and can close just the
    // input.
    auto spawned = spawn_backend(backend.program(), dir.path());
    ASSERT_TRUE(spawned);
    const pid_t pid = spawned->pid;
    ASSERT_TRUE(test::wait_until([&] { return backend.started(); }));
    // As when the shell is killed: the input's write end closes, nothing else.
    spawned->input.reset();
    // Nobody else collects this child's status here.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    EXPECT_TRUE(test::wait_until([&] { return !test::process_exists(pid); }));
    EXPECT_TRUE(backend.finished());
}

TEST(Launch, FailureShowsOnlyTheLaunchFailureNotice) {
    TempDir dir;
    const auto not_executable = dir.path() / "not executable";
    test::write_file(not_executable, "#!/bin/sh\nexit 0\n");
    // Three different reasons for exec to fail: no such file, no execute permission, and a
    // directory in place of a program.
    const std::filesystem::path cases[] = {dir.path() / "missing", not_executable, dir.path()};
    for (const auto& program : cases) {
        auto window = std::make_shared<RecordingWindow>();
        const auto backend = launch(program, dir.path(), window, 0ms);
        EXPECT_FALSE(backend->pid().has_value()) << program;
        // A watchdog started by mistake would fire at once; give it time to.
        test::pump_for(200ms);
        // The whole list is compared, so a repeated notice, a stopped notice or a slow-start
        // notice would each fail the case.
        EXPECT_EQ(window->scripts(), std::vector<std::string>{std::string(k_launch_failure_notice)})
            << program;
        backend->stop();
    }
}

TEST(Watchdog, StaysQuietWhenTheBackendsPageWasShownInTime) {
    TempDir dir;
    // The output stays open because its end would bring the stopped notice, and the test expects
    // no script at all.
    ScriptedBackend backend(dir.path(),
                            R"({"ready":"http://127.0.0.1:8765/"})"
                            "\n",
                            ScriptedBackend::Output::KeepOpen);
    auto window = std::make_shared<RecordingWindow>();
    const auto record = launch(backend.program(), dir.path(), window, 300ms);
    ASSERT_TRUE(test::wait_until([&] { return record->ready(); }));
    // Counted from the moment the page was shown, 500 ms is past the 300 ms deadline, so a
    // watchdog still armed would have fired by now.
    test::pump_for(500ms);
    EXPECT_EQ(window->scripts(), std::vector<std::string>{});
    record->stop();
}

TEST(Watchdog, FiresAfterLaunchWhenNoReadyUrlWasShown) {
    // Two ways to announce a page that is never shown: a URL with the host name localhost, which
    // is not taken even though the window would accept it, and a URL in the usual form whose
    // navigation the window refuses. The record must stay unready in both.
    const struct {
        const char* output;
        RecordingWindow::Navigation navigation;
    } cases[] = {
        {R"({"ready":"http://localhost:8765/"})"
         "\n",
         RecordingWindow::Navigation::Accept},
        {R"({"ready":"http://127.0.0.1:8765/"})"
         "\n",
         RecordingWindow::Navigation::Refuse},
    };
    for (const auto& c : cases) {
        TempDir dir;
        ScriptedBackend backend(dir.path(), c.output, ScriptedBackend::Output::KeepOpen);
        auto window = std::make_shared<RecordingWindow>(c.navigation);
        const auto record = launch(backend.program(), dir.path(), window, 50ms);
        ASSERT_TRUE(window->wait_for_script(k_slow_start_notice)) << c.output;
        EXPECT_FALSE(record->ready());
        EXPECT_EQ(window->scripts(), std::vector<std::string>{std::string(k_slow_start_notice)});
        record->stop();
    }
}

TEST(Setup, CreatesTheDataDirectoryAndStartsTheBackendFromTheResourceDirectory) {
    TempDir dir;
    const auto resources = dir.path() / "lib" / "Velto Studio";
    // The output is left to end after the ready line, which brings the stopped notice that the
    // test waits for below.
    ScriptedBackend backend(resources, R"({"ready":"http://127.0.0.1:8765/"})"
                                       "\n");
    // Two parent directories are missing as well, so the whole chain has to be created.
    const auto data_dir = dir.path() / "share" / "deeper" / "com.velto.velto-studio";
    // The umask belongs to the whole process, so it is changed for this one call and restored
    // before anything can fail. With 027 the mode 0777 becomes 0750, which tells the umask's
    // effect apart from a fixed mode.
    const mode_t previous_umask = ::umask(027);
    const auto created = create_data_dir(data_dir);
    ::umask(previous_umask);
    ASSERT_TRUE(created) << created.error().message;

    struct stat info {};
    ASSERT_EQ(::stat(data_dir.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750U) << "0777 before the umask";
    auto window = std::make_shared<RecordingWindow>();
    const auto record = launch(backend_path(resources), data_dir, window, k_never);
    // The notice follows the end of the output, so the ready line before it has been handled and
    // the navigations can be compared without another wait.
    ASSERT_TRUE(window->wait_for_script(k_stopped_notice));
    EXPECT_EQ(backend.arguments(), "--data\0"s + data_dir.native() + '\0');
    EXPECT_EQ(window->navigations(), std::vector<std::string>{"http://127.0.0.1:8765/"});
    record->stop();
}

TEST(Setup, LeavesAnExistingDataDirectoryAsItIs) {
    TempDir dir;
    const auto data_dir = dir.path() / "data";
    std::filesystem::create_directory(data_dir);
    // Owner-only access differs from what a new directory would get under a usual umask, so a
    // reset of the permissions would show.
    std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all);
    test::write_file(data_dir / "desktop-preferences.json", R"({"automatic_updates":true})");
    ASSERT_TRUE(create_data_dir(data_dir));
    EXPECT_EQ(std::filesystem::status(data_dir).permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(test::read_file(data_dir / "desktop-preferences.json"),
              R"({"automatic_updates":true})");
}

TEST(Setup, FailsWhenTheDataDirectoryCannotBeMade) {
    TempDir dir;
    test::write_file(dir.path() / "a file", "");
    // A regular file as the parent makes creation fail for every user, root included, which
    // missing permissions would not.
    const auto made = create_data_dir(dir.path() / "a file" / "data");
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().is(BackendError::Io)) << made.error().message;
    // The file in the way must not be replaced by a directory.
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "a file"));
}

}  // namespace
}  // namespace velto::backend
