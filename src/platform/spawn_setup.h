// What every child the shell starts gets: the given standard streams, no
// other descriptor of the shell's (its windows, its bus connection, other
// children's pipes), SIGPIPE back at its default although the shell
// ignores it, and an empty signal mask.
#pragma once

#include <spawn.h>

#include "platform/result.h"
#include "platform/unique_fd.h"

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

// The ends a child's standard streams are made from. Both are
// close-on-exec and above the standard streams, so placing them onto 0, 1
// and 2 cannot overwrite one another, even when the shell was started with
// some of its own standard streams closed.
struct ChildPipe {
    UniqueFd read;
    UniqueFd write;
};
[[nodiscard]] Result<ChildPipe> make_child_pipe();

// Opens `path` with `flags` (close-on-exec added) on such a descriptor.
[[nodiscard]] Result<UniqueFd> open_for_child(const char* path, int flags);

}  // namespace velto
