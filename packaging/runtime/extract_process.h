// Extracting the image in a child process, which an ending signal stops at
// once: a Ctrl-C during a long extraction must not wait for it to finish.
#pragma once

#include <signal.h>

#include "platform/result.h"
#include "squashfs_image.h"

namespace velto::appimage {

// Extracts all of `image` into the open folder `target` in a child process
// and waits for it, or for one of the signals in `stopping`, which the caller
// holds blocked. A stopping signal kills the child, which leaves what it had
// written for the caller to remove. The number of the signal that stopped the
// extraction, or 0 once everything is extracted; an extraction that failed
// gives its error.
[[nodiscard]] Result<int> extract_unless_stopped(const SquashfsImage& image, int target,
                                                 const sigset_t& stopping);

}  // namespace velto::appimage
