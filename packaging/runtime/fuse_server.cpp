// Serves a SquashFS image as a read-only file system through libfuse's low-level interface, until
// the connection ends. mount creates the session with a table of callbacks; serve_until_closed
// then waits for requests and passes them to the callbacks on its own thread. They find the image
// through the Served object, the session's user data. The same loop watches a pipe, and when its
// last writer is gone it starts a lazy detach but goes on serving. The macro has to precede the
// libfuse header, which uses it to choose its interface.
#define FUSE_USE_VERSION 312
#include "fuse_server.h"

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string_view>
#include <vector>

#include "runtime_errors.h"

namespace velto::appimage {

// The image never changes while it is mounted, so the kernel may keep what it
// learnt about names and attributes for as long as it likes.
constexpr double k_cache_seconds = 365.0 * 24 * 3600;
// Shown as the type fuse.<subtype> in the mount table.
constexpr const char* k_subtype = "appimage";

// libfuse keeps a bare pointer to this object, so it stays at one heap address for as long as the
// session exists. The image is borrowed and must outlive the mount.
struct FuseMount::Served {
    const SquashfsImage* image = nullptr;
    MountSettings settings;
    fuse_session* session = nullptr;
    // Reused by on_read and grown to the largest read so far. Sharing it relies on requests being
    // handled one at a time.
    std::vector<char> buffer;
};

namespace {

using Served = FuseMount::Served;

Served& served_of(fuse_req_t request) {
    return *static_cast<Served*>(fuse_req_userdata(request));
}

// FUSE calls the root 1 and no inode 0; the image's inode IDs start at 0.
// Every other inode is its ID plus 2, which no two IDs share.
InodeId image_inode(const Served& served, fuse_ino_t inode) {
    return inode == FUSE_ROOT_ID ? served.image->root() : inode - 2;
}
// With a root ID of 40, ID 0 becomes 2, ID 7 becomes 9 and ID 40 becomes 1; image_inode reverses
// this.
fuse_ino_t fuse_inode(const Served& served, InodeId inode) {
    return inode == served.image->root() ? FUSE_ROOT_ID : inode + 2;
}

// Every failure to read the image is an I/O error for the reader.
void reply_failure(fuse_req_t request) {
    fuse_reply_err(request, EIO);
}

void on_init(void*, fuse_conn_info* connection) noexcept {
    // Wanted only when the kernel offers it, as libfuse refuses a session that wants a capability
    // the kernel lacks.
    if ((connection->capable & FUSE_CAP_CACHE_SYMLINKS) != 0) {
        connection->want |= FUSE_CAP_CACHE_SYMLINKS;
    }
}

void on_lookup(fuse_req_t request, fuse_ino_t parent, const char* name) noexcept {
    const Served& served = served_of(request);
    auto found = served.image->lookup(image_inode(served, parent), name);
    if (!found) return reply_failure(request);
    fuse_entry_param entry{};
    // No inode is a negative entry, which the kernel remembers as well.
    entry.entry_timeout = k_cache_seconds;
    // The outer result tells whether the image could be read, the inner one whether the name
    // exists. For a missing name entry.ino stays 0 and the reply is still a success, because an
    // ENOENT reply would not be cached.
    if (*found) {
        auto attributes = served.image->attributes(**found);
        if (!attributes) return reply_failure(request);
        entry.ino = fuse_inode(served, **found);
        entry.attr = *attributes;
        entry.attr_timeout = k_cache_seconds;
    }
    fuse_reply_entry(request, &entry);
}

void on_getattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) noexcept {
    const Served& served = served_of(request);
    auto attributes = served.image->attributes(image_inode(served, inode));
    if (!attributes) return reply_failure(request);
    fuse_reply_attr(request, &*attributes, k_cache_seconds);
}

void on_readlink(fuse_req_t request, fuse_ino_t inode) noexcept {
    const Served& served = served_of(request);
    // The callbacks are noexcept, so an escaping exception would end the process that serves the
    // mount. Running out of memory fails this one request instead.
    try {
        auto target = served.image->read_link(image_inode(served, inode));
        if (!target) return reply_failure(request);
        fuse_reply_readlink(request, target->c_str());
    } catch (const std::bad_alloc&) {
        fuse_reply_err(request, ENOMEM);
    }
}

void on_open(fuse_req_t request, fuse_ino_t, fuse_file_info* file) noexcept {
    if ((file->flags & O_ACCMODE) != O_RDONLY) return (void)fuse_reply_err(request, EROFS);
    // Pages cached by an earlier open stay valid, since the contents cannot change.
    file->keep_cache = 1;
    fuse_reply_open(request, file);
}

void on_read(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset,
             fuse_file_info*) noexcept {
    Served& served = served_of(request);
    try {
        if (served.buffer.size() < size) served.buffer.resize(size);
        auto got =
            served.image->read(image_inode(served, inode), static_cast<std::uint64_t>(offset),
                               {served.buffer.data(), size});
        if (!got) return reply_failure(request);
        // May be fewer bytes than asked for, which the kernel takes as the end of the file. The
        // reply is written before this returns, so the next read can use the buffer again.
        fuse_reply_buf(request, served.buffer.data(), *got);
    } catch (const std::bad_alloc&) {
        fuse_reply_err(request, ENOMEM);
    }
}

// An open directory holds its entries, read once at opendir.
using Listing = std::vector<DirEntry>;

void on_opendir(fuse_req_t request, fuse_ino_t inode, fuse_file_info* file) noexcept {
    const Served& served = served_of(request);
    try {
        auto entries = served.image->list(image_inode(served, inode));
        if (!entries) return reply_failure(request);
        // The kernel hands fh back with each readdir on this open directory, and on_releasedir
        // deletes the listing. Reading the entries once keeps offsets steady between calls.
        file->fh = reinterpret_cast<std::uint64_t>(new Listing(std::move(*entries)));
        file->keep_cache = 1;
        file->cache_readdir = 1;
        // If the open reply fails, no releasedir follows, so the listing has to be deleted here.
        if (fuse_reply_open(request, file) != 0) delete reinterpret_cast<Listing*>(file->fh);
    } catch (const std::bad_alloc&) {
        fuse_reply_err(request, ENOMEM);
    }
}

void on_readdir(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset,
                fuse_file_info* file) noexcept {
    const auto& entries = *reinterpret_cast<const Listing*>(file->fh);
    try {
        std::vector<char> reply(size);
        std::size_t used = 0;
        // Offsets 0 and 1 are "." and ".."; the image's entries follow. Each
        // entry carries the offset of the one after it.
        for (auto index = static_cast<std::size_t>(offset); index < entries.size() + 2; ++index) {
            struct stat status {};
            std::string_view name;
            if (index < 2) {
                name = index == 0 ? "." : "..";
                status.st_mode = S_IFDIR;
                status.st_ino = index == 0 ? inode : FUSE_ROOT_ID;
            } else {
                const DirEntry& entry = entries[index - 2];
                name = entry.name;
                status.st_mode = entry.type;
                status.st_ino = entry.number;
            }
            const std::string terminated(name);
            // Returns the room the entry needs even when it does not fit, in which case nothing is
            // written. The entry is then left for the next call, which starts at the offset of the
            // last entry sent. For a folder of 3 entries, offset 5 skips the loop and the empty
            // reply marks the end.
            const std::size_t needed =
                fuse_add_direntry(request, reply.data() + used, size - used, terminated.c_str(),
                                  &status, static_cast<off_t>(index + 1));
            if (needed > size - used) break;
            used += needed;
        }
        fuse_reply_buf(request, reply.data(), used);
    } catch (const std::bad_alloc&) {
        fuse_reply_err(request, ENOMEM);
    }
}

void on_releasedir(fuse_req_t request, fuse_ino_t, fuse_file_info* file) noexcept {
    delete reinterpret_cast<Listing*>(file->fh);
    fuse_reply_err(request, 0);
}

void on_statfs(fuse_req_t request, fuse_ino_t) noexcept {
    const ImageSummary summary = served_of(request).image->summary();
    struct statvfs status {};
    status.f_bsize = summary.block_size;
    status.f_frsize = summary.block_size;
    // Rounded up to whole blocks: 1000000 bytes in blocks of 131072 count as 8. The test for 0
    // avoids a division by zero.
    status.f_blocks = summary.block_size == 0
                          ? 0
                          : (summary.bytes_used + summary.block_size - 1) / summary.block_size;
    status.f_files = summary.inode_count;
    status.f_namemax = 256;
    fuse_reply_statfs(request, &status);
}

// No handler is needed for forget or release: inode numbers are computed rather than allocated,
// and on_open keeps nothing for each file.
constexpr fuse_lowlevel_ops k_operations = [] {
    fuse_lowlevel_ops operations{};
    operations.init = on_init;
    operations.lookup = on_lookup;
    operations.getattr = on_getattr;
    operations.readlink = on_readlink;
    operations.open = on_open;
    operations.read = on_read;
    operations.opendir = on_opendir;
    operations.readdir = on_readdir;
    operations.releasedir = on_releasedir;
    operations.statfs = on_statfs;
    return operations;
}();

// A value for a -o option: libfuse splits options at commas and takes a
// backslash to quote the next character.
std::string option_value(std::string_view text) {
    // A source named `a,b` becomes `a\,b`; unquoted, the part after the comma would be read as
    // another mount option.
    std::string quoted;
    for (const char c : text) {
        if (c == ',' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return quoted;
}

// The connection is gone: the kernel dropped the file system or someone
// aborted it.
bool connection_ended(int result) {
    return result == 0 || result == -ENODEV || result == -ECONNABORTED || result == -EBADF;
}

// Whether the pipe whose read end is `watch` has no writer left. Bytes that
// someone wrote into it are read and dropped.
bool writers_gone(int watch) {
    // The descriptor must be non-blocking, or this would hang while a writer stays silent. A read
    // of 0 means that the last writer has closed, and EAGAIN that one is still there. Any other
    // error counts as closed, so that the mount does not outlive a broken watch.
    char sink[64];
    for (;;) {
        const ssize_t got = ::read(watch, sink, sizeof sink);
        if (got == 0) return true;
        if (got > 0) continue;
        if (errno == EINTR) continue;
        return errno != EAGAIN;
    }
}

// Gives -1 where the call is unavailable; serve_until_closed then checks on the child at
// intervals.
int open_pidfd(pid_t process) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, process, 0));
#else
    (void)process;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

// Works in a child so that the caller can go on answering requests while the detach runs. Gives
// the child's process ID, which the caller must wait for, or -1 when the fork failed.
pid_t start_lazy_detach(const std::string& mount_point, const std::string& fusermount) noexcept {
    const pid_t detacher = ::fork();
    if (detacher != 0) return detacher;
    // A privileged process detaches the mount itself; any other asks the
    // set-user-ID fusermount3, which checks that the mount is this user's.
    if (::umount2(mount_point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) ::_exit(0);
    if (!fusermount.empty()) {
        // -z asks for a lazy unmount, and `--` keeps a mount point that starts with a dash from
        // being taken as an option.
        const char* argv[] = {"fusermount3", "-u", "-q", "-z", "--", mount_point.c_str(), nullptr};
        ::execv(fusermount.c_str(), const_cast<char* const*>(argv));
    }
    ::_exit(1);
}

FuseMount::FuseMount(std::unique_ptr<Served> served) noexcept : m_served(std::move(served)) {}

FuseMount::~FuseMount() {
    if (m_served->session != nullptr) fuse_session_destroy(m_served->session);
}

Result<std::unique_ptr<FuseMount>> FuseMount::mount(const SquashfsImage& image,
                                                    MountSettings settings) {
    auto served = std::make_unique<Served>();
    served->image = &image;
    served->settings = std::move(settings);
    std::vector<std::string> arguments{
        "velto-appimage-runtime", "-o",
        "ro,nodev,nosuid,default_permissions,fsname=" + option_value(served->settings.source) +
            ",subtype=" + k_subtype};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    served->session = fuse_session_new(&args, &k_operations, sizeof k_operations, served.get());
    fuse_opt_free_args(&args);
    if (served->session == nullptr) {
        return fail(RuntimeError::NoFuse, "libfuse could not start a FUSE session");
    }
    // From here the FuseMount owns the session, so its destructor also cleans up when mounting
    // fails.
    std::unique_ptr<FuseMount> mount(new FuseMount(std::move(served)));
    if (fuse_session_mount(mount->m_served->session,
                           mount->m_served->settings.mount_point.c_str()) != 0) {
        return fail(RuntimeError::NoFuse,
                    "the FUSE mount at " + mount->m_served->settings.mount_point + " failed");
    }
    return mount;
}

void FuseMount::unmount() noexcept {
    // The folder is removed after the unmount, since a mount point in use cannot be. Its result is
    // ignored: the folder may already be gone, and rmdir never removes one with contents.
    if (m_served->session != nullptr) fuse_session_unmount(m_served->session);
    ::rmdir(m_served->settings.mount_point.c_str());
}

int FuseMount::connection_fd() const noexcept {
    return m_served->session != nullptr ? fuse_session_fd(m_served->session) : -1;
}

void FuseMount::serve_until_closed(int watch) {
    fuse_session* session = m_served->session;
    const std::string& mount_point = m_served->settings.mount_point;
    const int flags = ::fcntl(watch, F_GETFL);
    if (flags >= 0) (void)::fcntl(watch, F_SETFL, flags | O_NONBLOCK);

    // The loop moves through three states: watching the pipe, waiting for a running detacher
    // (detacher > 0), and serving what is still open once that child has been reaped.
    bool watching = true;
    pid_t detacher = -1;
    int detacher_fd = -1;
    fuse_buf request{};
    for (;;) {
        // poll passes over negative descriptors, so an unused slot can stay in the array and the
        // indexes keep their meaning.
        pollfd waits[3] = {{fuse_session_fd(session), POLLIN, 0},
                           {watching ? watch : -1, POLLIN, 0},
                           {detacher_fd, POLLIN, 0}};
        // Without a process file descriptor (kernels before 5.3) the detach
        // is looked after now and then.
        const int timeout = detacher > 0 && detacher_fd < 0 ? 20 : -1;
        if (::poll(waits, 3, timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if ((waits[0].revents & POLLIN) != 0) {
            const int got = fuse_session_receive_buf(session, &request);
            if (got == -EINTR || got == -EAGAIN) continue;
            if (connection_ended(got) || got < 0) break;
            fuse_session_process_buf(session, &request);
        } else if ((waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            break;
        }
        // A hang-up is reported even though only POLLIN was asked for, and writers_gone tells it
        // from mere data. Clearing `watching` starts the detach only once and keeps the permanent
        // hang-up from waking poll again and again.
        if (watching && waits[1].revents != 0 && writers_gone(watch)) {
            watching = false;
            detacher = start_lazy_detach(mount_point, m_served->settings.fusermount);
            if (detacher < 0) {
                // No process for the detach: end the connection, as libfuse
                // does, and stop.
                unmount();
                return;
            }
            // The loop carries on: a lazy detach hides the mount from new users, while files
            // already open still need answers until they are closed.
            detacher_fd = open_pidfd(detacher);
        }
        if (detacher > 0) {
            int status = 0;
            // Does not block, so requests are still answered while the child runs.
            if (::waitpid(detacher, &status, WNOHANG) == detacher) {
                detacher = -1;
                if (detacher_fd >= 0) ::close(detacher_fd);
                detacher_fd = -1;
                // A child that was killed counts as failed too; the connection is then ended
                // directly, even if files are still open.
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                    unmount();
                    return;
                }
                ::rmdir(mount_point.c_str());
            }
        }
    }
    // The kernel ended the connection: after the detach, or because someone
    // unmounted the image.
    if (detacher > 0) {
        // The connection can end before the loop has reaped the child, so it is waited for here
        // and leaves no zombie.
        int status = 0;
        (void)::waitpid(detacher, &status, 0);
        if (detacher_fd >= 0) ::close(detacher_fd);
    }
    std::free(request.mem);
    unmount();
}

}  // namespace velto::appimage
