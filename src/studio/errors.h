// The kinds of failure of the shell's assembly and its launcher; a
// module that cannot be loaded is the loader's ModuleFault.
#pragma once

#include "platform/result.h"

namespace velto {

enum class StudioError {
    // The program file this process runs from could not be found out.
    NoProgramPath,
    // The built-in configuration has no updater section.
    NoUpdaterSettings,
    // The main window, or a directory it needs, could not be made.
    SetUp,
};

}  // namespace velto

template <>
struct velto::ErrorKindDomain<velto::StudioError> {
    static constexpr ErrorDomain value = ErrorDomain::Main;
};
