// The hand-over from the launcher module to the shell module it loads. C++
// types cross it, which is sound only when both come from the same build;
// so the module shows its build stamp (main/build_stamp.h) through a second
// C entry, and the hand-over carries the launcher's. The launcher enters
// only a module of its own build, and the module refuses a hand-over from a
// launcher of another build. The entries have C linkage so that the
// launcher can look them up by name.
#pragma once

#include <cstddef>
#include <memory>

#include "main/build_stamp.h"
#include "main/errors.h"
#include "main/single_instance_claim.h"
#include "platform/result.h"
#include "updates/package_type.h"
#include "updates/program_path.h"

namespace velto {

struct ShellLaunch {
    // These two come first in every build, so that a module can read them
    // from a launcher of another build.
    std::size_t size = sizeof(ShellLaunch);
    const char* build_id = shell_build_id();

    int argc = 0;
    char** argv = nullptr;
    // Resolved by the launcher before anything else: an update may later
    // replace the file this process was started from, and a restart must
    // start the new one.
    Result<updates::ProgramPath> program =
        fail(MainError::SetUp, "the program path was not resolved");
    // Read by the executable from its own file, where the packaging step
    // records it, and passed on; the module holds no marker.
    updates::PackageType package_type = updates::PackageType::Unknown;
    // The single-instance name this instance holds; null when unguarded.
    std::unique_ptr<InstanceClaim> claim;
};

// Whether `launch` comes from a launcher of this build; fails with
// MainError::ShellModule, with a message for the user, when it does not.
// The module's entry asks first thing.
[[nodiscard]] Result<void> check_shell_launch(const ShellLaunch& launch);

// The module's entries, found by these names. The first answers the
// module's build stamp. The second assembles and runs the shell and ends
// the process; it does not return.
inline constexpr const char* k_shell_abi_name = "velto_studio_shell_abi";
inline constexpr const char* k_shell_entry_name = "velto_studio_shell_main";
using ShellEntry = int (*)(ShellLaunch* launch) noexcept;

}  // namespace velto

extern "C" int velto_studio_shell_main(velto::ShellLaunch* launch) noexcept;
