// The resource directory: the one rule by which every part of the shell
// finds what it ships besides its executable, the two modules and the Studio
// backend. The executable links the C library alone and follows the rule
// too, so this code uses nothing that lives in the C++ library's shared
// object: it writes into the caller's buffer and says only whether the
// answer fits, where the rest of the shell would return a Result.
#pragma once

#include <span>

namespace velto::config {

// Where the resources are below the installation prefix, a build setting:
// "lib/Velto Studio".
extern const char* const k_resource_subdir;

// The resource directory of the executable at `executable`, by preference:
// <executable's directory>/../<subdir> in canonical form when it exists,
// then $APPDIR/usr/<subdir> when APPDIR is set and not empty, then
// /usr/<subdir>. Writes it into `out`; false when it does not fit.
[[nodiscard]] bool find_resource_dir(const char* executable, const char* subdir,
                                     std::span<char> out) noexcept;

// The same for the running executable, as /proc/self/exe names it, and
// k_resource_subdir. False also when that link cannot be read. The kernel's
// " (deleted)" note on a replaced executable follows the file's name, so
// the directory is right either way.
[[nodiscard]] bool find_running_resource_dir(std::span<char> out) noexcept;

}  // namespace velto::config
