// The package type of the installed shell. It is recorded as a marker
// inside the executable: a fixed-length text that a packaging step rewrites
// in the finished binary, so one build serves every package format.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "updates/errors.h"

namespace velto::updates {

enum class PackageType { Deb, Rpm, AppImage, Msi, Nsis, Unknown };

// "deb", "rpm", "appimage", "msi", "nsis" or "unknown": the text used in
// endpoint URLs and platform keys.
[[nodiscard]] std::string_view package_type_name(PackageType type);

// The type a marker text names; any text not among the names gives Unknown.
[[nodiscard]] PackageType package_type_from_name(std::string_view name);

// The type recorded in the running executable's marker. A build that no
// packaging step has touched says AppImage.
[[nodiscard]] PackageType current_package_type();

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
