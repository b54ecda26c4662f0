// The image as a read-only FUSE 3 file system: mounted at a folder, served
// from this process until the application no longer holds it, then detached
// and its folder removed.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/result.h"
#include "squashfs_image.h"

namespace velto::appimage {

struct MountSettings {
    // An empty folder of this user's to mount at; removed once detached.
    std::string mount_point;
    // Shown as the file system's source in the mount table.
    std::string source;
    // fusermount3, which unprivileged users mount and unmount with; empty
    // where it is missing.
    std::string fusermount;
};

// Starts detaching the mount at `mount_point` lazily in a process of its own,
// so that the caller can go on answering the kernel meanwhile: root detaches
// it itself, any other user through `fusermount` (when not empty). The
// process's ID, or -1; it exits with 0 once the mount is detached.
[[nodiscard]] pid_t start_lazy_detach(const std::string& mount_point,
                                      const std::string& fusermount) noexcept;

class FuseMount {
public:
    // Mounts `image`, which must outlive the mount. Fails with
    // RuntimeError::NoFuse; what libfuse and fusermount3 have to say about
    // the failure goes to standard error.
    [[nodiscard]] static Result<std::unique_ptr<FuseMount>> mount(const SquashfsImage& image,
                                                                  MountSettings settings);
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    // Answers the kernel's requests until every write end of the pipe whose
    // read end is `watch` has been closed. Then detaches the mount lazily,
    // so that it leaves the mount table at once, removes the mount point,
    // and goes on answering whatever still uses the detached file system
    // until the kernel ends the connection with its last user.
    void serve_until_closed(int watch);

    // Ends the connection and unmounts at once: for a mount that is not to
    // be served after all.
    void unmount() noexcept;

    // The descriptor of the connection to the kernel. A process that keeps
    // the mount object but does not serve it closes this, so that the
    // connection ends with the server.
    [[nodiscard]] int connection_fd() const noexcept;

    // What the file system's callbacks reach through their user data.
    struct Served;

private:
    explicit FuseMount(std::unique_ptr<Served> served) noexcept;

    std::unique_ptr<Served> m_served;
};

}  // namespace velto::appimage
