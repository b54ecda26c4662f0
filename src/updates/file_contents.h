// Copying the bytes of one regular file into another, and reading a small
// file whole.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/result.h"
#include "updates/errors.h"

namespace velto::updates::detail {

// Copies the contents of the open regular file `source`, described by
// `source_stat`, into the empty open file `destination`. The kernel copies
// the bytes where the file systems allow it; otherwise they go through a
// bounded buffer. Holes in a sparse source stay holes. A failure is Io, its
// message the system's text for the cause.
[[nodiscard]] Result<void> copy_contents(int source, int destination,
                                         const struct stat& source_stat);

// The whole content of `path` when it is a regular file of at most
// `max_size` bytes. Such files lie in a directory the user and other
// programs write to, so they may be anything: a FIFO must not block the
// reader and a device or a huge file must not fill memory. Anything but a
// regular file, and a larger one, is refused with Io.
[[nodiscard]] Result<std::string> read_regular_file(const std::filesystem::path& path,
                                                    std::size_t max_size);

}  // namespace velto::updates::detail
