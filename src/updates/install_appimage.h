// Replacing the AppImage file in place with a new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace velto::updates {

inline constexpr std::string_view k_moved_aside_name = "current_app.AppImage";
inline constexpr const char* k_no_same_device_temp_error =
    "temp directory is not on the same mount point as the AppImage";
inline constexpr const char* k_no_appimage_in_archive_error =
    "binary for the current target not found in the archive";

struct AppImageInstall {
    std::filesystem::path program;
    // Where the working directory may go, in order of preference.
    std::vector<std::filesystem::path> temp_locations;
    // Called with the old program's new path once it has been moved aside.
    // Tests use it to stand in for whatever else might touch the folder at
    // that moment.
    std::function<void(const std::filesystem::path&)> on_moved_aside;
};

// Replaces `program` with the package: the new AppImage itself, or a
// gzip-compressed tar archive whose first regular file named "*.AppImage"
// is the new AppImage. The old file is moved aside as "current_app.AppImage"
// into a fresh 0700 directory on the program's file system, the new file is
// written next to it and flushed to the disk, and then renamed into place.
// A plain AppImage gets the old file's permission bits, one from an archive
// the bits its entry carries. On failure the old file is put back. If even
// that fails, the working directory holds the only copy of the user's
// program, so it is kept and the error says where; otherwise the directory
// is removed on every way out.
[[nodiscard]] Result<void> install_appimage(std::span<const std::uint8_t> package,
                                            const AppImageInstall& install);

}  // namespace velto::updates
