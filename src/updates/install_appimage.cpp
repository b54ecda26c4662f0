#include "updates/install_appimage.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/log.h"
#include "platform/unique_fd.h"
#include "updates/install_files.h"
#include "updates/tree_copy.h"

namespace velto::updates {
namespace {

using detail::FreshDir;
using detail::io_failure;

constexpr std::string_view k_dir_prefix = "velto-appimage-update-";
// The new program's name in the working directory until it is renamed into
// place.
constexpr std::string_view k_incoming_name = "incoming.AppImage";
constexpr std::size_t k_unpack_chunk = std::size_t{64} << 10;

struct ArchiveFree {
    void operator()(archive* reader) const noexcept { archive_read_free(reader); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveFree>;

bool starts_with_gzip(std::span<const std::uint8_t> package) {
    return package.size() >= 3 && package[0] == 0x1F && package[1] == 0x8B && package[2] == 0x08;
}

// Whether the last component of `path` has the extension "AppImage",
// exactly: "Velto.AppImage" has it, ".AppImage" and "Velto.appimage" do not.
bool names_appimage(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "AppImage";
}

std::string archive_failure(archive* reader) {
    const char* text = archive_error_string(reader);
    return text != nullptr ? text : "The archive cannot be read";
}

// Writes the data of the entry the reader stands at into the new file `to`.
Result<void> extract_entry(archive* reader, archive_entry* entry, const std::filesystem::path& to) {
    const std::string shown = to.native();
    UniqueFd file(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return io_failure("create", shown, errno);
    std::vector<std::uint8_t> chunk(k_unpack_chunk);
    for (;;) {
        const la_ssize_t got = archive_read_data(reader, chunk.data(), chunk.size());
        if (got == 0) break;
        if (got < 0) return fail("Could not unpack " + shown + ": " + archive_failure(reader));
        auto written = detail::write_all(file.get(), {chunk.data(), static_cast<std::size_t>(got)});
        if (!written) return fail("Could not write " + shown + ": " + written.error().message);
    }
    // Only the permission bits: no set-id or sticky bit comes from a package.
    const auto mode = static_cast<mode_t>(archive_entry_perm(entry) & 0777);
    if (::fchmod(file.get(), mode) != 0) return io_failure("set the permissions of", shown, errno);
    if (::fsync(file.get()) != 0) return io_failure("flush", shown, errno);
    if (auto closed = detail::close_written(file.release()); !closed) {
        return fail("Could not write " + shown + ": " + closed.error().message);
    }
    return {};
}

// Unpacks the first regular file named "*.AppImage" of the gzip-compressed
// tar archive `package` to `to`. Entries that cannot be read are passed over;
// a link or a device of that name cannot be the program.
Result<void> unpack_appimage(std::span<const std::uint8_t> package,
                             const std::filesystem::path& to) {
    ArchiveReader reader(archive_read_new());
    if (!reader) return fail("Could not set up the archive reader");
    if (archive_read_support_filter_gzip(reader.get()) < ARCHIVE_WARN ||
        archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
        archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
        return fail(archive_failure(reader.get()));
    }
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status == ARCHIVE_RETRY) continue;
        if (status == ARCHIVE_FATAL) {
            // Nothing after this point can be read.
            log::debug(log::k_updates, "update archive: " + archive_failure(reader.get()));
            break;
        }
        const char* path = archive_entry_pathname(entry);
        if (path == nullptr || !names_appimage(path)) continue;
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
            continue;
        }
        return extract_entry(reader.get(), entry, to);
    }
    return fail(k_no_appimage_in_archive_error);
}

// A fresh directory in the first location on the program's file system,
// where renames to and from the program's place work.
Result<FreshDir> same_device_dir(const std::vector<std::filesystem::path>& locations,
                                 dev_t device) {
    for (const auto& location : locations) {
        auto dir = FreshDir::create(location, k_dir_prefix);
        if (!dir) return Unexpected<Error>(std::move(dir).error());
        struct stat seen {};
        if (::stat(dir->path().c_str(), &seen) != 0) {
            return io_failure("read the metadata of", dir->path().native(), errno);
        }
        if (seen.st_dev == device) return dir;
    }
    return fail(k_no_same_device_temp_error);
}

// Writes the new program into the working directory and renames it into
// place, so that the program's path never names a half-written file.
Result<void> place_new_program(std::span<const std::uint8_t> package,
                               const std::filesystem::path& program,
                               const std::filesystem::path& work_dir, mode_t old_mode) {
    const auto incoming = work_dir / k_incoming_name;
    auto placed = starts_with_gzip(package) ? unpack_appimage(package, incoming)
                                            : detail::write_new_file(incoming, package, old_mode);
    if (placed && ::rename(incoming.c_str(), program.c_str()) != 0) {
        placed = io_failure("move the new program to", program.native(), errno);
    }
    // A kept working directory should hold the old program and nothing else.
    if (!placed) ::unlink(incoming.c_str());
    return placed;
}

}  // namespace

Result<void> install_appimage(std::span<const std::uint8_t> package,
                              const AppImageInstall& install) {
    const auto& program = install.program;
    struct stat old {};
    if (::stat(program.c_str(), &old) != 0) {
        return io_failure("read the metadata of", program.native(), errno);
    }
    auto work = same_device_dir(install.temp_locations, old.st_dev);
    if (!work) return Unexpected<Error>(std::move(work).error());
    if (::chmod(work->path().c_str(), 0700) != 0) {
        return io_failure("set the permissions of", work->path().native(), errno);
    }
    const auto aside = work->path() / k_moved_aside_name;
    if (::rename(program.c_str(), aside.c_str()) != 0) {
        return io_failure("move aside", program.native(), errno);
    }
    if (install.on_moved_aside) install.on_moved_aside(aside);

    auto placed = place_new_program(package, program, work->path(), old.st_mode & 07777);
    if (!placed && ::rename(aside.c_str(), program.c_str()) != 0) {
        const int error = errno;
        work->keep();
        std::string text = placed.error().message +
                           "; the previous program could not be put back at " + program.native() +
                           " (" + std::system_category().message(error) + ") and is kept at " +
                           aside.native();
        log::warning(log::k_updates, text);
        return fail(std::move(text));
    }
    detail::sync_directory(program.parent_path());
    return placed;
}

}  // namespace velto::updates
