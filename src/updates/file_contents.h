// Copying the bytes of one regular file into another.
#pragma once

#include <sys/stat.h>

#include "platform/result.h"

namespace velto::updates::detail {

// Copies the contents of the open regular file `source`, described by
// `source_stat`, into the empty open file `destination`. The kernel copies
// the bytes where the file systems allow it; otherwise they go through a
// bounded buffer. Holes in a sparse source stay holes. On failure the error
// holds the system's text for the cause.
[[nodiscard]] Result<void> copy_contents(int source, int destination,
                                         const struct stat& source_stat);

}  // namespace velto::updates::detail
