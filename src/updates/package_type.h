// The package type of the installed shell. It is recorded as a marker
// inside the executable: a fixed-length text that a packaging step rewrites
// in the finished binary, so one build serves every package format. Only
// the executable reads its own marker (updates/package_type_marker.h); the
// rest of the shell is handed the type.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"
#include "updates/errors.h"

namespace velto::updates {

enum class PackageType { Deb, Rpm, AppImage, Msi, Nsis, Unknown };

// The names are the update service's keys and the marker's texts, fixed by
// both: the shell is packaged only as the first three, but the service and
// the marker may name the others, which must still be understood.
inline constexpr std::array<std::pair<PackageType, std::string_view>, 6> k_package_type_names{{
    {PackageType::Deb, "deb"},
    {PackageType::Rpm, "rpm"},
    {PackageType::AppImage, "appimage"},
    {PackageType::Msi, "msi"},
    {PackageType::Nsis, "nsis"},
    {PackageType::Unknown, "unknown"},
}};

// "deb", "rpm", "appimage", "msi", "nsis" or "unknown": the text used in
// endpoint URLs and platform keys. Defined here so that the launcher, which
// reads the marker, needs nothing of the updates library.
[[nodiscard]] constexpr std::string_view package_type_name(PackageType type) {
    for (const auto& [known, name] : k_package_type_names) {
        if (known == type) return name;
    }
    return "unknown";
}

// The type a marker text names; any text not among the names gives Unknown.
[[nodiscard]] constexpr PackageType package_type_from_name(std::string_view name) {
    for (const auto& [type, known] : k_package_type_names) {
        if (known == name) return type;
    }
    return PackageType::Unknown;
}

// The longest text a marker holds.
inline constexpr std::size_t k_max_package_type_length = 31;

// Copies the executable `source` to `destination` (with the source's
// permission bits) with its marker rewritten to `value`, which must be 1 to
// k_max_package_type_length characters out of a-z, 0-9, "_" and "-". The
// source must hold exactly one marker (Marker); `destination` must be another
// file. A value or destination outside these rules is InvalidArgument.
[[nodiscard]] Result<void> write_package_type_marker(const std::filesystem::path& source,
                                                     const std::filesystem::path& destination,
                                                     std::string_view value);

// The text recorded in the marker of the executable file `executable`,
// which must hold exactly one marker (Marker).
[[nodiscard]] Result<std::string> read_package_type_marker(const std::filesystem::path& executable);

}  // namespace velto::updates
