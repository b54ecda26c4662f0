#include "platform/gui/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/errno_error.h"
#include "platform/errors.h"

namespace velto::gui {

namespace {

void keep_from_exec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Every descriptor above standard error is closed by the exec: the
// libraries of this process open some without close-on-exec, and the new
// program must not hold sockets, pipes or files it knows nothing of.
void close_descriptors_on_exec() {
#ifdef CLOSE_RANGE_CLOEXEC
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    // Kernels before 5.11: the open descriptors one by one.
    if (DIR* open = opendir("/proc/self/fd")) {
        const int own = dirfd(open);
        while (const dirent* entry = readdir(open)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && fd > 2 && fd != own) {
                keep_from_exec(static_cast<int>(fd));
            }
        }
        closedir(open);
        return;
    }
    // Without /proc: every descriptor the process may have.
    rlimit limit{};
    const rlim_t highest = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                               ? std::min<rlim_t>(limit.rlim_cur, 1 << 20)
                               : 1 << 16;
    for (rlim_t fd = 3; fd < highest; ++fd) keep_from_exec(static_cast<int>(fd));
}

std::vector<std::string> command_line(const std::filesystem::path& program,
                                      const std::vector<std::string>& args) {
    std::vector<std::string> line;
    line.push_back(program.native());
    if (args.size() > 1) line.insert(line.end(), args.begin() + 1, args.end());
    return line;
}

// One posix_spawn of `argv`, in `cwd` unless it is empty. Returns 0 or an
// errno value, the child's own when it could not enter `cwd` or start.
int spawn_detached(char* const* argv, const std::filesystem::path& cwd) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int rc = posix_spawn_file_actions_init(&actions)) return rc;
    if (int rc = posix_spawnattr_init(&attributes)) {
        posix_spawn_file_actions_destroy(&actions);
        return rc;
    }
    // Closed whether or not they were opened close-on-exec.
    int rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (rc == 0 && !cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // This process ignores SIGPIPE, and an ignored signal stays ignored
    // across exec.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t mask;
    sigemptyset(&mask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &mask);
    if (rc == 0) {
        rc = posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    pid_t pid = 0;
    if (rc == 0) rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

// Static destructors must not run while other threads still work, so the
// process ends without them, as the normal exit does.
[[noreturn]] void end_process() {
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace

void restart_process(const std::optional<std::filesystem::path>& program,
                     const std::vector<std::string>& args) {
    if (!program) {
        std::fputs("failed to restart app: the program path is unknown\n", stderr);
        end_process();
    }
    std::vector<std::string> copy = command_line(*program, args);
    std::vector<char*> argv;
    for (auto& argument : copy) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Whatever waits in the buffers of this process's standard streams
    // would be lost with its memory.
    std::fflush(nullptr);
    close_descriptors_on_exec();
    ::execv(program->c_str(), argv.data());
    std::fprintf(stderr, "failed to restart app: %s\n", std::strerror(errno));
    end_process();
}

Result<void> start_detached(const std::filesystem::path& program,
                            const std::vector<std::string>& args,
                            const std::filesystem::path& cwd) {
    std::vector<std::string> copy = command_line(program, args);
    std::vector<char*> argv;
    for (auto& argument : copy) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int rc = spawn_detached(argv.data(), cwd);
    // A directory that has gone since the launch asked still leaves a
    // program to start.
    if (rc != 0 && !cwd.empty()) rc = spawn_detached(argv.data(), {});
    if (rc != 0) return fail_errno(PlatformError::Spawn, program.native(), rc);
    return {};
}

}  // namespace velto::gui
