// The kinds of failure of the shell's assembly and its launcher.
#pragma once

#include "platform/result.h"

namespace velto {

enum class MainError {
    // The shell module could not be found, loaded or entered, or belongs to
    // another build.
    ShellModule,
    // The launcher module was started by an executable of another build.
    LauncherModule,
    // A library the shell module needs is not installed, cannot be loaded
    // or is too old; the message says which and what to install.
    MissingLibrary,
    // The shell could not be assembled or set up, and nobody tells why
    // apart: the program file this process runs from could not be found out,
    // the built-in configuration has no updater section, the session bus
    // could not be reached or would not let this process in, or the main
    // window, a thread or a directory it needs could not be made. The
    // message says which.
    SetUp,
};

}  // namespace velto

template <>
struct velto::ErrorKindDomain<velto::MainError> {
    static constexpr std::string_view name = "main";
};
