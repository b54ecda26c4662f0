// Replacing the AppImage file in place with a new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "updates/install_files.h"
#include "updates/package_download.h"

namespace velto::updates {

inline constexpr const char* k_no_same_device_temp_error =
    "temp directory is not on the same mount point as the AppImage";
inline constexpr const char* k_no_appimage_in_archive_error =
    "binary for the current target not found in the archive";

// A fresh 0700 working directory in the first of `temp_locations` from which
// a file can be renamed into the folder that holds `program`: on another
// device, or across mounts of one device (a bind mount), a rename fails, and
// the next location is tried. Fails at once when the program cannot be read
// or replaced, or its folder takes no new entries.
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
// untouched.
[[nodiscard]] Result<void> install_appimage(const VerifiedPackage& package,
                                            const AppImageInstall& install);

}  // namespace velto::updates
