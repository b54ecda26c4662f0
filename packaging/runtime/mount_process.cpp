#include "mount_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace velto::appimage {
namespace {

// Closes every descriptor but those in `kept`.
void close_other_descriptors(std::initializer_list<int> kept) noexcept {
    const auto is_kept = [&](int fd) {
        return std::find(kept.begin(), kept.end(), fd) != kept.end();
    };
    std::vector<int> open;
    if (DIR* listing = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(listing);
        while (const dirent* entry = ::readdir(listing)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && fd != own)
                open.push_back(static_cast<int>(fd));
        }
        ::closedir(listing);
    } else {
        rlimit limit{};
        const rlim_t highest =
            ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                ? std::min<rlim_t>(limit.rlim_cur, 1 << 20)
                : 1 << 16;
        for (rlim_t fd = 0; fd < highest; ++fd) open.push_back(static_cast<int>(fd));
    }
    for (const int fd : open) {
        if (!is_kept(fd)) ::close(fd);
    }
}

// Whether a process still holds a write end of the pipe whose read end is
// `watch`; bytes written into it are dropped.
bool writers_left(int watch) noexcept {
    char sink[64];
    for (;;) {
        const ssize_t got = ::read(watch, sink, sizeof sink);
        if (got > 0) continue;
        if (got < 0 && errno == EINTR) continue;
        return got < 0 && errno == EAGAIN;
    }
}

// Waits until no process holds a write end of the (non-blocking) pipe any
// more: until the application has ended.
void wait_for_writers_gone(int watch) noexcept {
    while (writers_left(watch)) {
        pollfd wait{watch, POLLIN, 0};
        if (::poll(&wait, 1, -1) < 0 && errno != EINTR) return;
    }
}

// Waits for the server to end; its wait status. `notice` is closed and set
// to -1 as soon as the application has ended: the keeper then has nothing to
// tell anyone and must not keep the runtime's standard error open while the
// server answers whatever still uses the detached image.
int wait_for_server(pid_t server, int watch, int& notice) noexcept {
    (void)::fcntl(watch, F_SETFL, ::fcntl(watch, F_GETFL) | O_NONBLOCK);
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &child, nullptr);
    // Without a signal descriptor, the server is looked after now and then.
    const int ended = ::signalfd(-1, &child, SFD_NONBLOCK | SFD_CLOEXEC);
    int status = 0;
    for (;;) {
        const pid_t waited = ::waitpid(server, &status, WNOHANG);
        if (waited == server) return status;
        if (waited < 0 && errno != EINTR) return status;
        pollfd waits[2] = {{notice >= 0 ? watch : -1, POLLIN, 0}, {ended, POLLIN, 0}};
        if (::poll(waits, 2, ended >= 0 ? -1 : 100) < 0 && errno != EINTR) return status;
        if ((waits[1].revents & POLLIN) != 0) {
            signalfd_siginfo info{};
            while (::read(ended, &info, sizeof info) > 0) {
            }
        }
        if (waits[0].revents != 0 && !writers_left(watch)) {
            ::close(notice);
            notice = -1;
        }
    }
}

std::string how_it_ended(int status) {
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status)) + ", " +
               ::strsignal(WTERMSIG(status));
    }
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

// The keeper: mounts the image, starts the server as its own child and
// waits for it. A server that ends of itself has taken the mount down; one
// that died leaves a mount without anyone answering, which the keeper
// detaches once the application has ended. Until then it keeps the runtime's
// standard error as `notice`, to say what happened.
[[noreturn]] void keep_mount(const SquashfsImage& image, MountSettings settings,
                             MountProcessPipes pipes, int notice, int null,
                             const std::string& name) noexcept {
    const std::string mount_point = settings.mount_point;
    const std::string fusermount = settings.fusermount;
    auto mount = FuseMount::mount(image, std::move(settings));
    if (!mount) {
        std::fprintf(stderr, "%s\n", mount.error().message.c_str());
        ::rmdir(mount_point.c_str());
        ::_exit(1);
    }
    const pid_t server = ::fork();
    if (server < 0) {
        std::fprintf(stderr, "cannot start the process that serves the mount: %s\n",
                     std::strerror(errno));
        (*mount)->unmount();
        ::_exit(1);
    }
    if (server == 0) {
        // The runtime reads the report until no one holds it, and the server
        // keeps nothing of anyone's.
        ::close(notice);
        if (null >= 0) {
            ::dup2(null, STDERR_FILENO);
        } else {
            ::close(STDERR_FILENO);
        }
        (*mount)->serve_until_closed(pipes.watch);
        ::_exit(0);
    }
    // Without the keeper's copies, the connection and the image end with the
    // server.
    ::close((*mount)->connection_fd());
    ::close(image.file_descriptor());
    std::fflush(stderr);
    (void)!::write(STDERR_FILENO, &k_served_mark, 1);
    if (null >= 0) {
        ::dup2(null, STDERR_FILENO);
    } else {
        ::close(STDERR_FILENO);
    }

    const int status = wait_for_server(server, pipes.watch, notice);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ::_exit(0);
    if (notice >= 0) {
        ::dprintf(notice,
                  "%s: the process that served the image ended (%s); the application can no "
                  "longer read its files, and the image is unmounted when it ends\n",
                  name.c_str(), how_it_ended(status).c_str());
        ::close(notice);
    }
    wait_for_writers_gone(pipes.watch);
    const pid_t detacher = start_lazy_detach(mount_point, fusermount);
    if (detacher > 0) {
        int detached = 0;
        while (::waitpid(detacher, &detached, 0) < 0 && errno == EINTR) {
        }
    }
    ::rmdir(mount_point.c_str());
    ::_exit(0);
}

}  // namespace

void become_mount_starter(const SquashfsImage& image, MountSettings settings,
                          MountProcessPipes pipes, const std::string& name) noexcept {
    // Leaves the terminal's session: a Ctrl-C or a hang-up there is none of
    // the mount's business; it lasts until the pipe tells that the
    // application is gone.
    ::setsid();
    for (const int signal :
         {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
        ::signal(signal, SIG_IGN);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The mount must keep no folder of anyone's busy.
    if (::chdir("/") != 0) ::_exit(1);
    const int notice = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
    }
    ::dup2(pipes.report, STDERR_FILENO);
    close_other_descriptors({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, image.file_descriptor(),
                             pipes.watch, null, notice});
    const pid_t keeper = ::fork();
    if (keeper < 0) {
        std::fprintf(stderr, "cannot start the process that mounts the image: %s\n",
                     std::strerror(errno));
        ::_exit(1);
    }
    if (keeper == 0) keep_mount(image, std::move(settings), pipes, notice, null, name);
    ::_exit(0);
}

}  // namespace velto::appimage
