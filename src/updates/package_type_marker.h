// Where the package type marker lives. It is defined once, in the shell's
// executable file, because that is the file the packaging step rewrites;
// the shell module, loaded later into the same process, reads the
// executable's copy. Programs that link the updates library statically get
// a definition of their own.
#pragma once

#include <cstddef>

namespace velto::updates {

// The marker's prefix (33 bytes) and its NUL-padded field (32 bytes).
inline constexpr std::size_t k_package_type_marker_size = 65;

}  // namespace velto::updates

extern "C" volatile const char
    velto_package_type_marker[velto::updates::k_package_type_marker_size];
