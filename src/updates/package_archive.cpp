/*
 * Finds the AppImage inside a gzip-compressed tar file with libarchive. A caller can probe a
 * descriptor with starts_with_gzip, open a reader on it with open_package_archive, and move that
 * reader with next_appimage_entry. The reader holds the state they share: the position, the
 * current entry and the last error text, so it must outlive any entry taken from it.
 */
#include "updates/package_archive.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/errno_error.h"
#include "platform/log.h"
#include "platform/unique_fd.h"

namespace velto::updates::detail {
namespace {

// Whether the last component of `path` has the extension "AppImage".
bool names_appimage(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    // The last dot decides: "a.AppImage.zip" has the extension "zip" and does not match. A path
    // ending in "/" has an empty name and does not match either.
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "AppImage";
}

}  // namespace

// Returns a copy, since the text belongs to the reader and callers let the reader go right after.
// libarchive gives null when no error was recorded.
std::string archive_failure(archive* reader) {
    const char* text = archive_error_string(reader);
    return text != nullptr ? text : "The archive cannot be read";
}

bool starts_with_gzip(int fd) {
    unsigned char head[3] = {};
    ssize_t got = 0;
    do {
        // pread() leaves the caller's file offset alone. A failed read or a file under 3 bytes
        // ends as false.
        got = ::pread(fd, head, sizeof head, 0);
    } while (got < 0 && errno == EINTR);
    return got == 3 && head[0] == 0x1F && head[1] == 0x8B && head[2] == 0x08;
}

Result<ArchiveReader> open_package_archive(int fd) {
    // A new open file description: its offset is the archive reader's alone.
    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    // Reopening through /proc gives a separate offset, where dup() would share the caller's.
    UniqueFd file(::open(own.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return fail_errno(UpdatesError::Io, "Could not reopen the package", errno);
    ArchiveReader reader(archive_read_new());
    if (!reader) return fail(UpdatesError::Archive, "Could not set up the archive reader");
    // ARCHIVE_WARN is accepted for gzip because libarchive returns it when it falls back to an
    // external gzip program.
    if (archive_read_support_filter_gzip(reader.get()) < ARCHIVE_WARN ||
        archive_read_support_format_tar(reader.get()) != ARCHIVE_OK) {
        return fail(UpdatesError::Archive, archive_failure(reader.get()));
    }
    // The reader owns the descriptor from here on: archive_read_free does
    // not close it, so it is closed through the reader's close callback.
    struct Source {
        int fd;
        unsigned char buffer[64 * 1024];
    };
    // On the heap, because libarchive goes on calling read after this function has returned. Until
    // the release below, `file` still owns the descriptor.
    auto source = std::make_unique<Source>();
    source->fd = file.get();
    const auto read = [](archive*, void* data, const void** out) noexcept -> la_ssize_t {
        auto* from = static_cast<Source*>(data);
        for (;;) {
            const ssize_t got = ::read(from->fd, from->buffer, sizeof from->buffer);
            if (got < 0 && errno == EINTR) continue;
            *out = from->buffer;
            // 0 tells libarchive the file has ended, a negative value that reading failed.
            return got;
        }
    };
    const auto close = [](archive*, void* data) noexcept -> int {
        auto* from = static_cast<Source*>(data);
        ::close(from->fd);
        delete from;
        return ARCHIVE_OK;
    };
    (void)file.release();
    // Both owners have let go by the time libarchive runs, so the descriptor and the Source are
    // released once, by the close callback.
    if (archive_read_open(reader.get(), source.release(), nullptr, read, close) != ARCHIVE_OK) {
        return fail(UpdatesError::Archive, archive_failure(reader.get()));
    }
    return reader;
}

archive_entry* next_appimage_entry(archive* reader) {
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader, &entry);
        if (status == ARCHIVE_EOF) return nullptr;
        if (status == ARCHIVE_RETRY) continue;
        // Callers see the same null as for an archive without a match; only the log tells the two
        // apart. ARCHIVE_WARN is not handled here, so an entry read with a warning is still
        // considered.
        if (status == ARCHIVE_FATAL) {
            // Nothing after this point can be read.
            log::debug(log::k_updates, "update archive: " + archive_failure(reader));
            return nullptr;
        }
        const char* path = archive_entry_pathname(entry);
        if (path == nullptr || !names_appimage(path)) continue;
        // A tar hard link can be reported as a regular file, so the type alone would not rule it
        // out.
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
            continue;
        }
        return entry;
    }
}

}  // namespace velto::updates::detail
