/*
 * Prepares what posix_spawn needs to start a child: descriptors that are clear of 0 to 2, and the
 * file actions and attributes that put them in place. Descriptors come from make_child_pipe or
 * open_for_child and are handed to configure, which records steps that are carried out only in the
 * child.
 */
#include "platform/spawn_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errno_error.h"
#include "platform/errors.h"

namespace velto {
namespace {

[[nodiscard]] bool raise_above_stdio(UniqueFd& fd) {
    if (fd.get() > STDERR_FILENO) return true;
    // F_DUPFD_CLOEXEC picks the lowest free descriptor from 3 upwards. If stdin was closed and a
    // pipe end landed on 0, it moves to 3 or higher, and reset then replaces the low one.
    const int raised = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (raised < 0) return false;
    fd.reset(raised);
    return true;
}

}  // namespace

Result<ChildPipe> make_child_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail_errno(PlatformError::Io, "pipe", errno);
    // Both ends get an owner before anything else can fail, so the early return below closes them.
    ChildPipe pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
    if (!raise_above_stdio(pipe.read) || !raise_above_stdio(pipe.write)) {
        return fail_errno(PlatformError::Io, "fcntl", errno);
    }
    return pipe;
}

Result<UniqueFd> open_for_child(const char* path, int flags) {
    UniqueFd fd(::open(path, flags | O_CLOEXEC));
    if (!fd.valid()) return fail_errno(PlatformError::Io, path, errno);
    if (!raise_above_stdio(fd)) return fail_errno(PlatformError::Io, "fcntl", errno);
    return fd;
}

SpawnSetup::SpawnSetup() {
    m_failed = ::posix_spawn_file_actions_init(&m_actions) != 0;
    // The init call stands on the left of || so that it runs even when the first one failed.
    m_failed = ::posix_spawnattr_init(&m_attributes) != 0 || m_failed;
}

SpawnSetup::~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&m_actions);
    ::posix_spawnattr_destroy(&m_attributes);
}

int SpawnSetup::configure(int input, int output, int error) {
    if (m_failed) return ENOMEM;
    const int streams[] = {input, output, error};
    for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
        if (streams[target] < 0) continue;
        // File actions run in the order they are added, so these copies are made before the
        // sources above 2 are closed. The posix_spawn functions return their error number instead
        // of setting errno.
        if (int rc = ::posix_spawn_file_actions_adddup2(&m_actions, streams[target], target)) {
            return rc;
        }
    }
    // Closed whether or not they were opened close-on-exec.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1)) {
        return rc;
    }
    // An ignored signal stays ignored across exec, so SIGPIPE is reset.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t mask;
    sigemptyset(&mask);
    if (int rc = ::posix_spawnattr_setsigdefault(&m_attributes, &defaults)) return rc;
    if (int rc = ::posix_spawnattr_setsigmask(&m_attributes, &mask)) return rc;
    // The two signal sets take effect only when their flags are set here.
    return ::posix_spawnattr_setflags(&m_attributes,
                                      POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

}  // namespace velto
