// Whether a verified package looks like what its installation procedure
// installs. A signature proves who made the bytes, not what they are for:
// a package made for another kind of shell, or a signature relabelled to
// cover other bytes, must not replace the program.
#pragma once

#include <cstdint>
#include <span>

#include "platform/result.h"
#include "updates/errors.h"
#include "updates/package_type.h"

namespace velto::updates {

// The procedures' formats: a Debian package is an ar archive whose first
// member is "debian-binary"; an RPM package is at least 97 bytes long and
// starts with the RPM lead's magic; every other type installs an AppImage,
// which is an ELF executable, given as it is or as the first regular
// "*.AppImage" file of a gzip-compressed tar archive. A package that is not
// is PackageFormat.
[[nodiscard]] Result<void> check_package_format(PackageType type, int fd);

// The Debian and RPM checks on a package's first bytes and its size.
[[nodiscard]] bool looks_like_deb(std::span<const std::uint8_t> head);
[[nodiscard]] bool looks_like_rpm(std::span<const std::uint8_t> head, std::uint64_t size);

}  // namespace velto::updates
