#include "platform/spawn_setup.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace velto {

SpawnSetup::SpawnSetup() {
    m_failed = ::posix_spawn_file_actions_init(&m_actions) != 0;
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
    return ::posix_spawnattr_setflags(&m_attributes,
                                      POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

}  // namespace velto
