/*
 * Finds a working directory from which a rename into the program's folder works, and later swaps
 * the program for a verified package. appimage_work_dir runs before the download and tests
 * candidate locations with a real rename; install_appimage then completes the new program in that
 * directory and renames it over the old one. Because content, permission bits and flush are
 * finished before that last rename, a failure on the way leaves the old program in place.
 */
#include "updates/install_appimage.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/errno_error.h"
#include "platform/log.h"
#include "platform/unique_fd.h"
#include "updates/package_archive.h"
#include "updates/tree_copy.h"

namespace velto::updates {
namespace {

using detail::FreshDir;
using detail::io_failure;

// The unpacked program's name in the working directory until it is renamed
// into place.
constexpr std::string_view k_incoming_name = "incoming.AppImage";
constexpr std::size_t k_unpack_chunk = std::size_t{64} << 10;

// The wordings of two refusals, for the log; the update run branches on
// their kinds, NoWorkDir and PackageFormat, never on the texts.
constexpr const char* k_no_same_device_temp_text =
    "temp directory is not on the same mount point as the AppImage";
constexpr const char* k_no_appimage_in_archive_text =
    "binary for the current target not found in the archive";

// An immutable or append-only file cannot be replaced, even by its owner.
Result<void> check_replaceable(const std::filesystem::path& program) {
    // O_NONBLOCK keeps the open from hanging if the path names a FIFO. Opening for reading also
    // shows that the program can be read.
    UniqueFd file(::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) return io_failure("open", program.native(), errno);
    int flags = 0;
    // Where the file system does not support these flags the ioctl fails, and the file counts as
    // replaceable; only a flag that was really read refuses the install.
    if (::ioctl(file.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
        (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) {
        return io_failure("replace", program.native(), EPERM, UpdatesError::NotReplaceable);
    }
    return {};
}

// Renames a new file from `dir` into `folder` and takes it away again:
// the one way to know that the final rename will work.
Result<bool> rename_reaches(const std::filesystem::path& dir, const std::filesystem::path& folder) {
    const auto probe = dir / "rename-probe";
    UniqueFd made(
        ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made.valid()) return io_failure("create", probe.native(), errno);
    made.reset();
    // The random end of the directory's name carries over: a directory ending in Ab12Cd gives a
    // hidden file ending in Ab12Cd.probe, which is unlikely to hit an existing entry that the
    // rename would replace.
    const auto arrived = folder / ("." + dir.filename().native() + ".probe");
    if (::rename(probe.c_str(), arrived.c_str()) != 0) {
        const int error = errno;
        // EXDEV rules out just this location, so the answer is false and the caller tries the
        // next. Another error is put down to the folder, which is the same for every location, and
        // ends the search.
        if (error == EXDEV) return false;
        return io_failure("create files in", folder.native(), error, UpdatesError::NotReplaceable);
    }
    if (::unlink(arrived.c_str()) != 0) {
        const int error = errno;
        log::warning(log::k_updates,
                     "could not remove " + arrived.native() + ": " + errno_text(error));
    }
    return true;
}

// Writes the data of the entry the reader stands at into the new file `to`.
Result<void> extract_entry(archive* reader, const std::filesystem::path& to, mode_t mode,
                           std::uint64_t keep_free) {
    const std::string shown = to.native();
    UniqueFd file(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return io_failure("create", shown, errno);
    std::vector<std::uint8_t> chunk(k_unpack_chunk);
    for (;;) {
        const la_ssize_t got = archive_read_data(reader, chunk.data(), chunk.size());
        if (got == 0) break;
        if (got < 0) {
            return fail(UpdatesError::Archive,
                        "Could not unpack " + shown + ": " + detail::archive_failure(reader));
        }
        // Asked again for each chunk of up to 64 KiB, since other processes can use up the space
        // while the unpacking runs.
        if (!has_room(file.get(), static_cast<std::uint64_t>(got), keep_free)) {
            return fail(UpdatesError::NoRoom,
                        "Could not unpack " + shown + ": the file system has no room for it");
        }
        auto written = detail::write_all(file.get(), {chunk.data(), static_cast<std::size_t>(got)});
        if (!written) return fail(written.error(), "Could not write " + shown);
    }
    // The old program's bits, like a plain package: an archive entry without
    // the execute bit must not leave the user with a program that cannot run.
    if (::fchmod(file.get(), mode) != 0) return io_failure("set the permissions of", shown, errno);
    if (::fsync(file.get()) != 0) return io_failure("flush", shown, errno);
    // release() gives up ownership, so the descriptor is closed once, here, where a late write
    // error can still be reported.
    if (auto closed = detail::close_written(file.release()); !closed) {
        return fail(closed.error(), "Could not write " + shown);
    }
    return {};
}

// The new program, whole and flushed, in the working directory.
Result<std::filesystem::path> make_new_program(const VerifiedPackage& package,
                                               const AppImageInstall& install, mode_t mode) {
    // A package that does not start as gzip is taken to be the AppImage itself. It already lies in
    // the working directory, so it needs only the bits and the flush and is renamed from where it
    // is.
    if (!detail::starts_with_gzip(package.fd())) {
        if (::fchmod(package.fd(), mode) != 0) {
            return io_failure("set the permissions of", package.path().native(), errno);
        }
        if (::fsync(package.fd()) != 0) return io_failure("flush", package.path().native(), errno);
        return package.path();
    }
    auto reader = detail::open_package_archive(package.fd());
    if (!reader) return pass_on(std::move(reader));
    if (detail::next_appimage_entry(reader->get()) == nullptr) {
        return fail(UpdatesError::PackageFormat, k_no_appimage_in_archive_text);
    }
    const auto incoming = install.work_dir / k_incoming_name;
    auto unpacked = extract_entry(reader->get(), incoming, mode, install.keep_free_bytes);
    if (!unpacked) return pass_on(std::move(unpacked));
    return incoming;
}

}  // namespace

Result<FreshDir> appimage_work_dir(const std::filesystem::path& program,
                                   const std::vector<std::filesystem::path>& locations) {
    struct stat old {};
    if (::stat(program.c_str(), &old) != 0) {
        return io_failure("read the metadata of", program.native(), errno);
    }
    if (auto replaceable = check_replaceable(program); !replaceable) {
        return pass_on(replaceable);
    }
    const auto folder = program.parent_path();
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return io_failure("create files in", folder.native(), errno, UpdatesError::NotReplaceable);
    }
    for (const auto& location : locations) {
        auto dir = FreshDir::create(location, detail::k_appimage_work_prefix);
        if (!dir) return pass_on(std::move(dir));
        struct stat seen {};
        if (::stat(dir->path().c_str(), &seen) != 0) {
            return io_failure("read the metadata of", dir->path().native(), errno);
        }
        // Differing device numbers already mean that the rename would fail, so the probe is
        // spared. Equal numbers do not prove the opposite: two bind mounts of one file system
        // share st_dev, which is why rename_reaches follows. Leaving the iteration destroys `dir`
        // and so removes the directory that was passed over.
        if (seen.st_dev != old.st_dev) continue;
        if (::chmod(dir->path().c_str(), 0700) != 0) {
            return io_failure("set the permissions of", dir->path().native(), errno);
        }
        auto reaches = rename_reaches(dir->path(), folder);
        if (!reaches) return pass_on(std::move(reaches));
        if (*reaches) return dir;
        log::debug(log::k_updates, "a rename from " + location.native() + " to " + folder.native() +
                                       " crosses a mount; trying the next");
    }
    return fail(UpdatesError::NoWorkDir, k_no_same_device_temp_text);
}

Result<void> install_appimage(const VerifiedPackage& package, const AppImageInstall& install) {
    const auto& program = install.program;
    struct stat old {};
    if (::stat(program.c_str(), &old) != 0) {
        return io_failure("read the metadata of", program.native(), errno);
    }
    // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100755
    // becomes 0755.
    auto made = make_new_program(package, install, old.st_mode & 07777);
    if (!made) return pass_on(std::move(made));
    // The name changes over in one step, and a process still running the old program keeps the old
    // file's inode.
    if (::rename(made->c_str(), program.c_str()) != 0) {
        return io_failure("move the new program to", program.native(), errno);
    }
    // The earlier fsync covered the file's content, not its new name, so the folder's entry is
    // flushed separately.
    detail::sync_directory(program.parent_path());
    return {};
}

}  // namespace velto::updates
