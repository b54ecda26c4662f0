// What every child the shell starts gets: the given standard streams, no
// other descriptor of the shell's (its windows, its bus connection, other
// children's pipes), SIGPIPE back at its default although the shell
// ignores it, and an empty signal mask.
#pragma once

#include <spawn.h>

namespace velto {

class SpawnSetup {
public:
    SpawnSetup();
    ~SpawnSetup();
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Each stream is a descriptor to place there, or -1 to keep the
    // shell's own. Returns 0 or an errno value.
    [[nodiscard]] int configure(int input, int output, int error);

    [[nodiscard]] const posix_spawn_file_actions_t* actions() const { return &m_actions; }
    [[nodiscard]] const posix_spawnattr_t* attributes() const { return &m_attributes; }

private:
    posix_spawn_file_actions_t m_actions{};
    posix_spawnattr_t m_attributes{};
    bool m_failed = false;
};

}  // namespace velto
