#include "updates/install_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <utility>

#include "platform/errno_error.h"
#include "platform/log.h"
#include "platform/unique_fd.h"
#include "updates/tree_copy.h"

namespace velto::updates::detail {

Result<FreshDir> FreshDir::create(const std::filesystem::path& location, std::string_view prefix) {
    std::string pattern = (location / prefix).native() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return io_failure("create a temporary directory in", location.native(), errno);
    }
    std::filesystem::path path(std::move(pattern));
    UniqueFd lock(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock.valid()) {
        const int error = errno;
        ::rmdir(path.c_str());
        return io_failure("open", path.native(), error);
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        // Held already: a clean-up took the new directory for a leftover
        // and is removing it.
        if (error == EWOULDBLOCK) return io_failure("lock", path.native(), error);
        // A file system without locks still serves; a clean-up cannot lock
        // its directories either, and so leaves them all alone.
        log::debug(log::k_updates, "could not lock " + path.native() + ": " + errno_text(error));
    }
    return FreshDir(std::move(path), std::move(lock));
}

FreshDir::FreshDir(FreshDir&& other) noexcept
    : m_path(std::move(other.m_path)), m_lock(std::move(other.m_lock)) {
    other.m_path.clear();
}

FreshDir::~FreshDir() {
    if (m_path.empty()) return;
    std::error_code error;
    std::filesystem::remove_all(m_path, error);
    if (error) {
        log::debug(log::k_updates, "could not remove " + m_path.native() + ": " + error.message());
    }
}

Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(UpdatesError::Io, errno_text(errno));
        }
        // A write that takes nothing would otherwise be retried for ever.
        if (written == 0) return fail(UpdatesError::Io, errno_text(EIO));
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> close_written(int fd) {
    // close() is not retried: on Linux the descriptor is gone either way.
    if (::close(fd) != 0 && errno != EINTR) return fail(UpdatesError::Io, errno_text(errno));
    return {};
}

Result<void> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                            mode_t mode) {
    const std::string shown = path.native();
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return io_failure("create", shown, errno);
    if (auto written = write_all(file.get(), bytes); !written) {
        return fail(written.error(), "Could not write " + shown);
    }
    // fchmod is not subject to the umask, so the bits come out exactly.
    if (::fchmod(file.get(), mode) != 0) return io_failure("set the permissions of", shown, errno);
    if (::fsync(file.get()) != 0) return io_failure("flush", shown, errno);
    if (auto closed = close_written(file.release()); !closed) {
        return fail(closed.error(), "Could not write " + shown);
    }
    return {};
}

void sync_directory(const std::filesystem::path& directory) noexcept {
    UniqueFd handle(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!handle.valid() || ::fsync(handle.get()) != 0) {
        const int error = errno;
        log::debug(log::k_updates,
                   "could not flush " + directory.native() + ": " + errno_text(error));
    }
}

}  // namespace velto::updates::detail
