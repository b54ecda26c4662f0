// The processes that keep the image mounted while the application runs: a
// keeper, which mounts the image, starts the server and outlives it, so that
// a mount whose server died is still taken down; and the server.
#pragma once

#include <string>

#include "fuse_server.h"
#include "squashfs_image.h"

namespace velto::appimage {

// Written last on the report pipe once the image is mounted and served: the
// runtime takes nothing else as success.
inline constexpr char k_served_mark = '\0';

struct MountProcessPipes {
    // The read end of the pipe whose write ends the application holds.
    int watch = -1;
    // The write end of the pipe the runtime reads until every process here
    // has closed it: messages of a failed mount, or the served mark.
    int report = -1;
};

// Becomes the process that hands the mount to a keeper and ends at once, so
// that neither the keeper nor the server is a child of the application that
// takes over the runtime's process (it would not reap them). `name` starts
// the line the keeper writes on this process's standard error when the
// server dies while the application runs.
[[noreturn]] void become_mount_starter(const SquashfsImage& image, MountSettings settings,
                                       MountProcessPipes pipes, const std::string& name) noexcept;

}  // namespace velto::appimage
