// The shell module's entry, which the launcher module calls with the launch.
#pragma once

#include "studio/launch.h"

namespace velto {

// The shell module's entry. It makes the built-in context, assembles the
// shell and runs it; it returns only when the start fails, with the
// process's exit status.
using ShellEntry = int (*)(Launch* launch) noexcept;

}  // namespace velto

extern "C" int velto_studio_shell_main(velto::Launch* launch) noexcept;
