/*
 * Lets a test watch a window and a child process while its own thread keeps the default main
 * context running. Waiting is done by polling: each round runs whatever the context has ready,
 * tests a condition and sleeps briefly. The scripted backend reports back only through files in
 * its directory, and two empty marker files tell how far its script has got.
 */
#include "support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <glib.h>

namespace velto::test {
namespace {

// Nothing can be escaped inside single quotes, so each quote in the path closes the string, adds
// an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::filesystem::path& path) {
    std::string text = "'";
    for (char c : path.native()) {
        if (c == '\'') {
            text += "'\\''";
        } else {
            text += c;
        }
    }
    return text + "'";
}

}  // namespace

bool RecordingWindow::evaluate_script(std::string script) {
    {
        std::lock_guard lock(m_mutex);
        m_scripts.push_back(std::move(script));
    }
    m_changed.notify_all();
    return true;
}

bool RecordingWindow::navigate(std::string url) {
    // A refused navigation leaves no record. The mode is const, so it is read without the lock.
    if (m_navigation == Navigation::Refuse) return false;
    {
        std::lock_guard lock(m_mutex);
        m_navigations.push_back(std::move(url));
    }
    m_changed.notify_all();
    return true;
}

std::vector<std::string> RecordingWindow::scripts() const {
    std::lock_guard lock(m_mutex);
    return m_scripts;
}

std::vector<std::string> RecordingWindow::navigations() const {
    std::lock_guard lock(m_mutex);
    return m_navigations;
}

bool RecordingWindow::wait_for_script(std::string_view script) const {
    // The lock is taken inside the condition and not around the wait: callbacks run by wait_until
    // on this same thread may call evaluate_script, which needs the same mutex.
    return wait_until([&] {
        std::lock_guard lock(m_mutex);
        return std::find(m_scripts.begin(), m_scripts.end(), script) != m_scripts.end();
    });
}

std::string read_file(const std::filesystem::path& path) {
    // A file that cannot be opened reads as an empty string, so callers cannot tell a missing
    // record from an empty one.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void pump_main_context() {
    // FALSE keeps an iteration from blocking, so the loop ends as soon as no source is ready.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + k_patience;
    for (;;) {
        pump_main_context();
        // Tested before the deadline, so a condition that came true during the last sleep still
        // counts, and `done` runs at least once.
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
}

void pump_for(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        pump_main_context();
        std::this_thread::sleep_for(2ms);
    }
}

ScriptedBackend::ScriptedBackend(const std::filesystem::path& dir, std::string_view output,
                                 Output after_output)
    : m_dir(dir), m_program(dir / "python" / "velto-studio") {
    std::filesystem::create_directories(m_program.parent_path());
    // The output is copied from a file by the script's cat, so quotes, NULs and any other bytes
    // pass through without shell quoting.
    write_file(m_dir / "output", output);
    const std::string d = quoted(m_dir);
    std::string script = "#!/bin/sh\n";
    // printf reuses its format for each argument: a and "b c" are recorded as a, NUL, b c, NUL.
    script += "printf '%s\\0' \"$@\" > " + d + "/args\n";
    // dash applies a simple command's redirections in the shell itself, so
    // the streams are read by a pipeline, which leaves the shell's alone.
    script += "readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | cat > " + d + "/streams\n";
    // Read by the shell itself: while dash waits for a child it blocks
    // every signal, so a child reading the shell's status could see that
    // instead of the mask it started with.
    script +=
        "while IFS= read -r l; do case $l in SigBlk*|SigIgn*) printf '%s\\n' \"$l\";; esac; "
        "done < /proc/$$/status > " +
        d + "/signals\n";
    script += "printf '%s' \"$VELTO_TEST_MARK\" > " + d + "/mark\n";
    script += "pwd > " + d + "/cwd\n";
    script += "echo 'this goes to standard error' >&2\n";
    // Comes after the records above, so once started() is true the arguments, streams, signal
    // state, mark and working directory can be read whole.
    script += ": > " + d + "/started\n";
    script += "cat " + d + "/output\n";
    // Closes the shell's own standard output, so a reader sees its end while the script goes on
    // reading its input.
    if (after_output == Output::Close) script += "exec 1>&-\n";
    // cat returns only at the end of standard input, so the finished marker appears after the
    // writing side has been closed.
    script += "cat > " + d + "/received\n";
    script += ": > " + d + "/finished\n";
    write_file(m_program, script);
    // The file has to be executable to be started through its #! line.
    std::filesystem::permissions(m_program, std::filesystem::perms::owner_all);
}

bool ScriptedBackend::started() const {
    return std::filesystem::exists(m_dir / "started");
}
bool ScriptedBackend::finished() const {
    return std::filesystem::exists(m_dir / "finished");
}

std::size_t count_lines(std::string_view text) {
    // Text after the last newline is not counted: "a\nb" gives 1.
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool process_exists(int pid) {
    // A zombie keeps its /proc entry until it is reaped, so waiting for this to turn false also
    // waits for the reaping.
    return std::filesystem::exists("/proc/" + std::to_string(pid));
}

std::optional<std::string> http_exchange(int port, std::string_view request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<std::string> response;
    // A short write counts as a failed exchange.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        ::shutdown(fd, SHUT_WR);
        std::string bytes;
        char buffer[4096];
        ssize_t count = 0;
        // Reads until the server closes the connection, blocking without running the main context.
        // A connection closed without a reply gives an empty string, not nullopt.
        while ((count = ::read(fd, buffer, sizeof buffer)) > 0) {
            bytes.append(buffer, static_cast<std::size_t>(count));
        }
        response = std::move(bytes);
    }
    ::close(fd);
    return response;
}

}  // namespace velto::test
