// The kinds of failure of the platform basics.
#pragma once

#include "platform/result.h"

namespace velto {

enum class PlatformError {
    // A system call failed, or a web view, its context or its window could
    // not be made; the message says what failed, with the system's text.
    Io,
    // Text that does not follow its format, such as a version that is not a
    // semantic version.
    Format,
    // Neither HOME nor the user database names a usable home directory.
    NoHomeDirectory,
    // No program could be started for the purpose.
    Spawn,
};

}  // namespace velto

template <>
struct velto::ErrorKindDomain<velto::PlatformError> {
    static constexpr std::string_view name = "platform";
};
