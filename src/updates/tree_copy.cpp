#include "updates/tree_copy.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/errno_error.h"
#include "platform/log.h"
#include "updates/backup.h"
#include "updates/file_contents.h"

namespace velto::updates::detail {
namespace {

// The wording of a backup that met a symbolic link, for the log; the tests
// tell this failure by LinkedData, never by the text.
constexpr const char* k_linked_data_text = "Cannot back up linked data automatically";

// Directories in a backup are private to the user whatever they were.
constexpr mode_t k_directory_mode = 0700;

bool is_dot_entry(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

const char* kind_of_special(mode_t mode) {
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISFIFO(mode)) return "FIFO";
    return "device node";
}

// Walks one tree. The two shown paths follow the walk, one name per level,
// and serve only the error messages.
class TreeCopy {
public:
    TreeCopy(std::string source, std::string destination)
        : m_source(std::move(source)), m_destination(std::move(destination)) {}

    [[nodiscard]] Result<void> entry(int source_dir, const char* source_name, int destination_dir,
                                     const char* destination_name, int depth) {
        struct stat seen {};
        if (::fstatat(source_dir, source_name, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
            return io_failure("read the metadata of", m_source, errno);
        }
        if (S_ISLNK(seen.st_mode)) return linked_data();
        if (S_ISDIR(seen.st_mode)) {
            return directory(source_dir, source_name, destination_dir, destination_name, depth);
        }
        if (S_ISREG(seen.st_mode)) {
            return file(source_dir, source_name, seen, destination_dir, destination_name);
        }
        // Sockets, FIFOs and device nodes hold nothing to restore, and
        // opening a FIFO would wait for a writer that may never come.
        log::debug(log::k_updates, "Backup skipped the " +
                                       std::string(kind_of_special(seen.st_mode)) + " " + m_source);
        return {};
    }

private:
    [[nodiscard]] Result<void> directory(int source_dir, const char* source_name,
                                         int destination_dir, const char* destination_name,
                                         int depth) {
        if (depth >= k_max_depth) {
            return fail(UpdatesError::TooDeep,
                        "Could not back up " + m_source + ": directories nested too deeply");
        }
        // An existing directory is accepted, as when a copy is resumed.
        if (::mkdirat(destination_dir, destination_name, k_directory_mode) != 0 &&
            errno != EEXIST) {
            return io_failure("create", m_destination, errno);
        }
        UniqueFd destination(::openat(destination_dir, destination_name,
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!destination.valid()) return io_failure("open", m_destination, errno);
        if (::fchmod(destination.get(), k_directory_mode) != 0) {
            return io_failure("set the permissions of", m_destination, errno);
        }

        UniqueFd source(
            ::openat(source_dir, source_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!source.valid()) {
            // The entry was a directory a moment ago; a link now stands there.
            if (errno == ELOOP) return linked_data();
            return io_failure("open", m_source, errno);
        }
        DirStream listing(::fdopendir(source.get()));
        if (!listing) return io_failure("list", m_source, errno);
        (void)source.release();  // the stream owns it now

        const auto source_length = m_source.size();
        const auto destination_length = m_destination.size();
        for (;;) {
            errno = 0;
            const dirent* child = ::readdir(listing.get());
            if (child == nullptr) {
                if (errno != 0) return io_failure("list", m_source, errno);
                return {};
            }
            if (is_dot_entry(child->d_name)) continue;
            m_source.append("/").append(child->d_name);
            m_destination.append("/").append(child->d_name);
            auto copied = entry(::dirfd(listing.get()), child->d_name, destination.get(),
                                child->d_name, depth + 1);
            m_source.resize(source_length);
            m_destination.resize(destination_length);
            if (!copied) return copied;
        }
    }

    [[nodiscard]] Result<void> file(int source_dir, const char* source_name,
                                    const struct stat& seen, int destination_dir,
                                    const char* destination_name) {
        // O_NONBLOCK keeps the open from waiting should a FIFO have taken
        // the file's place since it was looked at; regular files ignore it.
        UniqueFd source(::openat(source_dir, source_name,
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!source.valid()) {
            if (errno == ELOOP) return linked_data();
            return io_failure("open", m_source, errno);
        }
        struct stat opened {};
        if (::fstat(source.get(), &opened) != 0) return io_failure("read", m_source, errno);
        if (!S_ISREG(opened.st_mode) || opened.st_ino != seen.st_ino ||
            opened.st_dev != seen.st_dev) {
            return fail(UpdatesError::Io,
                        "Could not back up " + m_source + ": it changed while it was copied");
        }
        const mode_t mode = opened.st_mode & 07777;

        UniqueFd destination(::openat(destination_dir, destination_name,
                                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!destination.valid()) return io_failure("create", m_destination, errno);
        if (auto copied = copy_contents(source.get(), destination.get(), opened); !copied) {
            return fail(copied.error(), "Could not copy " + m_source + " to " + m_destination);
        }
        // Set only now: the process umask trimmed the bits at creation, and
        // writing clears set-user-ID and set-group-ID bits.
        if (::fchmod(destination.get(), mode) != 0) {
            return io_failure("set the permissions of", m_destination, errno);
        }
        // A failed close can be the only report of a failed write.
        if (::close(destination.release()) != 0) return io_failure("write", m_destination, errno);
        return {};
    }

    std::string m_source;
    std::string m_destination;
};

}  // namespace

Result<void> copy_tree(int source_dir, const char* source_name, int destination_dir,
                       const char* destination_name, std::string source_shown,
                       std::string destination_shown) {
    TreeCopy copy(std::move(source_shown), std::move(destination_shown));
    return copy.entry(source_dir, source_name, destination_dir, destination_name, 0);
}

Unexpected<Error> io_failure(std::string_view what, std::string_view path, int error,
                             UpdatesError kind) {
    std::string subject = "Could not ";
    subject.append(what).append(" ").append(path);
    return fail_errno(kind, subject, error);
}

Unexpected<Error> linked_data() {
    return fail(UpdatesError::LinkedData, k_linked_data_text);
}

}  // namespace velto::updates::detail
