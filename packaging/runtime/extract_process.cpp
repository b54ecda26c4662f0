#include "extract_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "child_wait.h"
#include "extract.h"
#include "platform/unique_fd.h"
#include "runtime_errors.h"

namespace velto::appimage {
namespace {

// An error's message is cut to this before it crosses the pipe, so that the
// child's write never waits for a reader.
constexpr std::size_t k_message_limit = 4096;
// The error's kind goes in front of its message. Every failure of the
// extraction is one of the runtime's own kinds, so the kind alone tells the
// parent which exit status the runtime ends with.
constexpr std::size_t k_header_size = sizeof(std::int32_t);

[[noreturn]] void extract_in_child(const SquashfsImage& image, int target, int report,
                                   pid_t runtime) noexcept {
    // The extraction ends with the runtime, whatever ends it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != runtime) ::_exit(1);
    auto extracted = extract_image(image, target, {});
    if (extracted) ::_exit(0);
    const Error& error = extracted.error();
    std::string sent(k_header_size, '\0');
    const auto kind =
        static_cast<std::int32_t>(error.kind<RuntimeError>().value_or(RuntimeError::Io));
    std::memcpy(sent.data(), &kind, sizeof kind);
    sent += error.message.substr(0, k_message_limit);
    (void)!::write(report, sent.data(), sent.size());
    ::_exit(1);
}

Error received_error(const std::string& sent) {
    if (sent.size() < k_header_size) {
        return make_error(RuntimeError::Io, "the process that extracts the image ended early");
    }
    std::int32_t kind = 0;
    std::memcpy(&kind, sent.data(), sizeof kind);
    return make_error(static_cast<RuntimeError>(kind), sent.substr(k_header_size));
}

std::string read_bounded(int fd) {
    std::string text;
    char chunk[512];
    while (text.size() < k_header_size + k_message_limit) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

}  // namespace

Result<int> extract_unless_stopped(const SquashfsImage& image, int target,
                                   const sigset_t& stopping) {
    sigset_t waited = stopping;
    sigaddset(&waited, SIGCHLD);
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &waited, &before);
    struct Restore {
        const sigset_t& mask;
        ~Restore() { ::sigprocmask(SIG_SETMASK, &mask, nullptr); }
    } restore{before};

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return fail_errno(RuntimeError::Io, "cannot create a pipe", errno);
    }
    UniqueFd report_in(report[0]);
    UniqueFd report_out(report[1]);
    const pid_t runtime = ::getpid();
    const pid_t extractor = ::fork();
    if (extractor == 0) extract_in_child(image, target, report_out.get(), runtime);
    if (extractor < 0) {
        return fail_errno(RuntimeError::Io, "cannot start the process that extracts the image",
                          errno);
    }
    report_out.reset();

    const ChildWait waited_for = wait_for_child(extractor, waited, [&](int, const siginfo_t&) {
        ::kill(extractor, SIGKILL);
        int killed = 0;
        while (::waitpid(extractor, &killed, 0) < 0 && errno == EINTR) {
        }
        return true;
    });
    if (waited_for.stopped_by != 0) return waited_for.stopped_by;
    const int status = waited_for.status;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    return Unexpected<Error>(received_error(read_bounded(report_in.get())));
}

}  // namespace velto::appimage
