// Reading an AppImage out of a gzip-compressed tar package: one rule, shared
// by the format check before the backup and the install after it, for which
// entry is the program.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string_view>

#include "platform/result.h"
#include "updates/errors.h"

namespace velto::updates::detail {

struct ArchiveFree {
    void operator()(archive* reader) const noexcept { archive_read_free(reader); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveFree>;

// Whether the file starts with the gzip signature (1F 8B 08).
[[nodiscard]] bool starts_with_gzip(int fd);

// Opens the gzip-compressed tar archive in the file `fd`, reading it from
// its start through a descriptor of its own, so the caller's file offset
// does not matter. An archive libarchive cannot open is Archive.
[[nodiscard]] Result<ArchiveReader> open_package_archive(int fd);

// Moves the reader to the first regular file whose name has the extension
// "AppImage" (exactly: "Velto.AppImage", not ".AppImage" or "x.appimage").
// Entries that cannot be read are passed over; a link or a device of that
// name cannot be the program. Null when the archive holds none.
[[nodiscard]] archive_entry* next_appimage_entry(archive* reader);

[[nodiscard]] std::string archive_failure(archive* reader);

}  // namespace velto::updates::detail
