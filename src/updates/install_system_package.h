// Installing a Debian or RPM package with the system's package tool, run
// with administrator rights.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace velto::updates {

enum class SystemPackage { Deb, Rpm };

inline constexpr const char* k_not_a_deb_diagnostic = "update is not a valid deb package";

// Whether `package` passes the format check of its kind: a Debian package
// is an ar archive whose first member is "debian-binary"; an RPM package is
// at least 97 bytes long and starts with the RPM lead's magic.
[[nodiscard]] bool has_package_format(SystemPackage kind, std::span<const std::uint8_t> package);

// Checks the package, writes it as "package.deb" or "package.rpm" into a
// fresh directory in the first of `temp_locations` that takes it, and runs
// the package tool on it with administrator rights: through "pkexec", then
// through "sudo -S" with a password asked for by "zenity" or "kdialog",
// then through plain "sudo", until one attempt succeeds. The password goes
// to sudo through a pipe and nowhere else. The directory is removed
// afterwards in every case.
[[nodiscard]] Result<void> install_system_package(
    SystemPackage kind, std::span<const std::uint8_t> package,
    const std::vector<std::filesystem::path>& temp_locations);

}  // namespace velto::updates
