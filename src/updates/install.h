// The updater's install operation: puts a verified package in place of the
// installed program, by the procedure of the program's package type.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "platform/result.h"
#include "updates/package_type.h"
#include "updates/program_path.h"

namespace velto::updates {

// The temporary locations, in order of preference: the system temporary
// directory (TMPDIR, or /tmp), the user's cache directory (XDG_CACHE_HOME
// when absolute, or .cache in the home directory) and the directory that
// holds `program`. A location that cannot be determined is left out.
[[nodiscard]] std::vector<std::filesystem::path> default_temp_locations(
    const std::filesystem::path& program);

struct InstallTarget {
    PackageType type = PackageType::AppImage;
    std::filesystem::path program;
    std::vector<std::filesystem::path> temp_locations;
};

// The target of this shell: its package type marker, its program path and
// the default temporary locations.
[[nodiscard]] InstallTarget install_target(const ProgramPath& program);

// Installs `package`. Debian and RPM packages go to the system's package
// tool with administrator rights; every other type, AppImage and Unknown
// included, replaces the program file in place.
[[nodiscard]] Result<void> install(std::span<const std::uint8_t> package,
                                   const InstallTarget& target);

}  // namespace velto::updates
