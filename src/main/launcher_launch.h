// The hand-over from the executable to the launcher module it loads. The
// executable links the C library alone, so that it can still tell the user
// what to install when GTK or another library is missing; so the hand-over
// holds nothing but C types. Like the shell module's, it starts with its
// size and the stamp of the build that made it: the executable enters only
// a launcher module of its own build, and the launcher module refuses a
// hand-over of another build.
#pragma once

#include <cstddef>

#include "main/build_stamp.h"
#include "platform/result.h"
#include "updates/package_type.h"

namespace velto {

struct LauncherLaunch {
    // These two come first in every build, so that a module can read them
    // from an executable of another build.
    std::size_t size = sizeof(LauncherLaunch);
    const char* build_id = shell_build_id();

    int argc = 0;
    char** argv = nullptr;
    // Read by the executable from its own file, where the packaging step
    // records it; neither module holds a marker.
    updates::PackageType package_type = updates::PackageType::Unknown;
};

// Whether `launch` comes from an executable of this build; fails with
// MainError::LauncherModule, with a message for the user, when it does not.
// The launcher module's entry asks first thing.
[[nodiscard]] Result<void> check_launcher_launch(const LauncherLaunch& launch);

// The launcher module's entries, found by these names. The first answers the
// module's build stamp. The second starts the window system, claims the
// single-instance name (a later launch ends there, with status 0), then
// loads and enters the shell module; it returns only when that fails, with
// the process's exit status.
inline constexpr const char* k_launcher_abi_name = "velto_studio_launcher_abi";
inline constexpr const char* k_launcher_entry_name = "velto_studio_launcher_main";
using LauncherEntry = int (*)(const LauncherLaunch* launch) noexcept;

// The exit status of a start that fails before the shell runs: a missing
// library, a module missing or of another build.
inline constexpr int k_start_failure_status = 101;

}  // namespace velto

extern "C" int velto_studio_launcher_main(const velto::LauncherLaunch* launch) noexcept;
