// Copying the image's files out into a folder.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/result.h"
#include "squashfs_image.h"

namespace velto::appimage {

struct ExtractOptions {
    // Only the entries whose path inside the image matches this fnmatch(3)
    // pattern, with the folders above them; everything when empty.
    std::optional<std::string> pattern;
    // Each extracted path is printed on standard output after this prefix,
    // when given.
    std::optional<std::string> listed_under;
};

// Extracts the image into the open folder `target`: folders, regular files
// with their permission bits (without set-user-ID, set-group-ID and sticky
// bits), symbolic links as they are, FIFOs. Device files and sockets are
// left out with a note on standard error. What is in the way is replaced;
// nothing is written outside `target`: no link is followed, and a name that
// could leave the folder fails with RuntimeError::BadImage. The number of
// entries extracted.
[[nodiscard]] Result<std::size_t> extract_image(const SquashfsImage& image, int target,
                                                const ExtractOptions& options);

// Removes a folder with everything in it, without following links; folders
// without write or search permission are opened up first.
void remove_tree(const std::string& path) noexcept;

}  // namespace velto::appimage
