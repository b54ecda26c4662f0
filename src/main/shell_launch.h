// The hand-over from the launcher, the small executable, to the shell
// module it loads. Both are built from the same sources by the same
// compiler in one build, so C++ types may cross; the entry has C linkage
// only so that the launcher can look it up by name.
#pragma once

#include <memory>

#include "main/single_instance_claim.h"
#include "platform/result.h"
#include "updates/program_path.h"

namespace velto {

struct ShellLaunch {
    int argc = 0;
    char** argv = nullptr;
    // Resolved by the launcher before anything else: an update may later
    // replace the file this process was started from, and a restart must
    // start the new one.
    Result<updates::ProgramPath> program = fail("the program path was not resolved");
    // The single-instance name this instance holds; null when unguarded.
    std::unique_ptr<InstanceClaim> claim;
};

// The module's entry, found by this name. It assembles and runs the shell
// and ends the process; it does not return.
inline constexpr const char* k_shell_entry_name = "velto_studio_shell_main";
using ShellEntry = int (*)(ShellLaunch* launch) noexcept;

}  // namespace velto

extern "C" int velto_studio_shell_main(velto::ShellLaunch* launch) noexcept;
