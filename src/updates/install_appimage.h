// Replacing the AppImage file in place with a new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "updates/errors.h"
#include "updates/install_files.h"
#include "updates/package_download.h"

namespace velto::updates {

// A fresh 0700 working directory in the first of `temp_locations` from which
// a file can be renamed into the folder that holds `program`: on another
// device, or across mounts of one device (a bind mount), a rename fails, and
// the next location is tried; NoWorkDir when none is left. Fails at once when
// the program cannot be read, or with NotReplaceable when it cannot be
// replaced or its folder takes no new entries.
[[nodiscard]] Result<detail::FreshDir> appimage_work_dir(
    const std::filesystem::path& program, const std::vector<std::filesystem::path>& temp_locations);

struct AppImageInstall {
    std::filesystem::path program;
    // The working directory from appimage_work_dir, which holds the package.
    std::filesystem::path work_dir;
    std::uint64_t keep_free_bytes = 0;
};

// Replaces the program with the package: the new AppImage itself, or a
// gzip-compressed tar archive whose first regular file named "*.AppImage"
// is the new AppImage. The new program is made whole in the working
// directory, with the old file's permission bits, flushed to the disk and
// then renamed over the old one, so the program's path names a whole
// program, old or new, at every moment. On failure the old program is
// untouched; an archive without such a file is PackageFormat.
[[nodiscard]] Result<void> install_appimage(const VerifiedPackage& package,
                                            const AppImageInstall& install);

}  // namespace velto::updates
