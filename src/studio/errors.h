// The kinds of failure of the application's assembly.
#pragma once

#include <string_view>

#include "platform/result.h"

namespace velto {

enum class StudioError {
    // The shell could not be assembled or set up, and nobody tells why
    // apart: the program file this process runs from could not be found
    // out, the built-in configuration has no updater section, or a task the
    // start needs could not be started. The message says which.
    SetUp,
};

}  // namespace velto

template <>
struct velto::ErrorKindDomain<velto::StudioError> {
    static constexpr std::string_view name = "studio";
};
