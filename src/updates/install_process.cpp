/*
 * Runs one child process to its end and hands back its exit status and, if asked, its standard
 * output. run_child prepares the input in full before the spawn, so no one has to feed the child
 * while it runs. For captured output an OutputCollector watches both the pipe and the child, and
 * the child is reaped only after the collector is done.
 */
#include "updates/install_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/errno_error.h"
#include "platform/spawn_setup.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace velto::updates::detail {
namespace {

Unexpected<Error> system_failure(const std::string& what, int error) {
    return fail_errno(UpdatesError::Io, what, error);
}

// The child's standard input: the null device, or a pipe that already
// holds all of `input` and whose write end is closed.
Result<UniqueFd> input_for_child(std::string_view input) {
    if (input.empty()) return open_for_child("/dev/null", O_RDONLY);
    auto pipe = make_child_pipe();
    if (!pipe) return pass_on(std::move(pipe));
    // Non-blocking, so that input larger than the pipe's room comes back as a short write or an
    // error and does not hold the shell up before a child exists to read it.
    if (::fcntl(pipe->write.get(), F_SETFL, O_NONBLOCK) != 0) return system_failure("fcntl", errno);
    ssize_t written = -1;
    do {
        written = ::write(pipe->write.get(), input.data(), input.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) return system_failure("write to a pipe", errno);
    if (static_cast<std::size_t>(written) != input.size()) {
        return fail(UpdatesError::Io, "The input is too large");
    }
    // The write end closes with `pipe` on return, so the child reads the input and then meets the
    // end of the file.
    return std::move(pipe->read);
}

Result<pid_t> spawn(const std::vector<std::string>& argv, int input, int output) {
    SpawnSetup setup;
    if (int rc = setup.configure(input, output, -1)) {
        return system_failure("posix_spawn set-up", rc);
    }
    // posix_spawnp wants char* pointers, so they point into copies of the arguments. `copies` must
    // not change once the first pointer is taken, or the pointers would dangle.
    std::vector<std::string> copies = argv;
    std::vector<char*> pointers;
    for (auto& argument : copies) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno.
    if (int rc = ::posix_spawnp(&pid, pointers.front(), setup.actions(), setup.attributes(),
                                pointers.data(), environ)) {
        return system_failure("Could not start " + argv.front(), rc);
    }
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // Exit status 3 gives 3; death by a signal gives -1, the same value as a waitpid that failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class OutputCollector {
public:
    // The child has not been waited for yet, so its pid still belongs to it even if it has already
    // ended.
    OutputCollector(int pipe, pid_t child)
        : m_pipe(pipe), m_child_end(static_cast<int>(::syscall(SYS_pidfd_open, child, 0))) {
        m_text.reserve(k_max_child_output + sizeof m_chunk);
    }
    ~OutputCollector() { ::explicit_bzero(m_chunk, sizeof m_chunk); }
    OutputCollector(const OutputCollector&) = delete;
    OutputCollector& operator=(const OutputCollector&) = delete;

    // Reads until the pipe ends or the child has ended and the pipe holds
    // nothing more. Without a pidfd (old kernels) only the pipe's end counts.
    [[nodiscard]] Result<void> run() {
        for (;;) {
            pollfd watched[2] = {{m_pipe, POLLIN, 0}, {m_child_end.get(), POLLIN, 0}};
            const nfds_t count = m_child_end.valid() ? 2 : 1;
            if (::poll(watched, count, -1) < 0) {
                if (errno == EINTR) continue;
                return system_failure("poll", errno);
            }
            // The pipe is served before the child's end, so waiting output is read first. Any
            // event counts, not just POLLIN: a closed write end can show up as a hang-up alone,
            // and the read then gives 0.
            if (watched[0].revents != 0) {
                auto more = read_some();
                if (!more) return pass_on(std::move(more));
                if (!*more) return {};
                continue;
            }
            if (count == 2 && watched[1].revents != 0) return drain();
        }
    }

    // The text collected; the buffer never grows, so no copy of it is left
    // behind in freed memory.
    [[nodiscard]] std::string take() { return std::move(m_text); }

private:
    // Gives false at the end of the pipe.
    [[nodiscard]] Result<bool> read_some() {
        const ssize_t got = ::read(m_pipe, m_chunk, sizeof m_chunk);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) return true;
            return system_failure("read from a child", errno);
        }
        if (got == 0) return false;
        // Checked before the append, so the text stays within the reserved buffer: 4000 bytes held
        // and 200 read make 4200, over 4096, and fail; exactly 4096 still passes.
        if (m_text.size() + static_cast<std::size_t>(got) > k_max_child_output) {
            return fail(UpdatesError::Io, "The child wrote more than " +
                                              std::to_string(k_max_child_output) + " bytes");
        }
        m_text.append(m_chunk, static_cast<std::size_t>(got));
        return true;
    }

    [[nodiscard]] Result<void> drain() {
        // A descendant of the ended child may still hold the write end, and a blocking read on the
        // emptied pipe would then wait for it.
        if (::fcntl(m_pipe, F_SETFL, O_NONBLOCK) != 0) return system_failure("fcntl", errno);
        for (;;) {
            const ssize_t before = static_cast<ssize_t>(m_text.size());
            auto more = read_some();
            if (!more) return pass_on(std::move(more));
            // An empty pipe gives EAGAIN, which read_some reports as true without adding text, so
            // an unchanged size ends the loop.
            if (!*more || static_cast<ssize_t>(m_text.size()) == before) return {};
        }
    }

    int m_pipe;
    UniqueFd m_child_end;
    std::string m_text;
    char m_chunk[1024];
};

}  // namespace

Result<ChildEnd> run_child(const std::vector<std::string>& argv, std::string_view input,
                           ChildOutput output) {
    if (argv.empty()) return fail(UpdatesError::InvalidArgument, "No program to start");
    if (input.size() > k_max_child_input) {
        return fail(UpdatesError::Io, "The input for a child is too large");
    }
    auto child_input = input_for_child(input);
    if (!child_input) return pass_on(std::move(child_input));

    if (output == ChildOutput::Inherited) {
        auto pid = spawn(argv, child_input->get(), -1);
        if (!pid) return pass_on(std::move(pid));
        return ChildEnd{wait_for(*pid), {}};
    }

    auto pipe = make_child_pipe();
    if (!pipe) return pass_on(std::move(pipe));
    auto pid = spawn(argv, child_input->get(), pipe->write.get());
    if (!pid) return pass_on(std::move(pid));
    // Only the child may hold the write end now, so its end ends the pipe.
    ::close(pipe->write.release());
    OutputCollector collector(pipe->read.get(), *pid);
    auto collected = collector.run();
    // The child may still be running, so it is killed first; the wait then ends soon and leaves no
    // zombie.
    if (!collected) {
        ::kill(*pid, SIGKILL);
        (void)wait_for(*pid);
        return pass_on(std::move(collected));
    }
    // A child can close its output and run on, so the end of the pipe is not taken for the end of
    // the child.
    const int status = wait_for(*pid);
    return ChildEnd{status, collector.take()};
}

}  // namespace velto::updates::detail
