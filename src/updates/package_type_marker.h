// The package type marker of the running executable. It is defined once, in
// the shell's executable file, because that is the file the packaging step
// rewrites; the executable reads it and hands the type to the modules it
// loads, which hold no marker of their own. The library that defines it,
// velto_package_type, is linked only by programs that read their own marker.
#pragma once

#include <cstddef>
#include <string_view>

#include "updates/package_type.h"

namespace velto::updates {

// The marker is this prefix followed by a field of k_max_package_type_length
// + 1 bytes: the type's text, padded with NUL bytes. The prefix only has to
// be unlikely anywhere else in an executable.
inline constexpr std::string_view k_package_type_marker_prefix =
    "VELTO_STUDIO_PACKAGE_TYPE_MARKER=";
inline constexpr std::size_t k_package_type_marker_size =
    k_package_type_marker_prefix.size() + k_max_package_type_length + 1;

// The type recorded in the running executable's marker. A build that no
// packaging step has touched says AppImage.
[[nodiscard]] PackageType current_package_type();

}  // namespace velto::updates

extern "C" volatile const char
    velto_package_type_marker[velto::updates::k_package_type_marker_size];
