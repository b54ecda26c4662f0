// The build stamp, linked into the launcher and into the shell module
// alike. It is the only file the stamp is compiled into, so that the
// fresh stamp of each configure rebuilds nothing else.
#include <cstring>
#include <string>

#include "main/shell_launch.h"

#ifndef VELTO_BUILD_ID
#error "VELTO_BUILD_ID must be defined by the build"
#endif

namespace velto {
namespace {

// Read from here rather than through shell_build_id(): a program may export
// its own shell_build_id(), which would then stand in for a module's.
constexpr const char* k_build_id = VELTO_BUILD_ID;

}  // namespace

const char* shell_build_id() noexcept {
    return k_build_id;
}

Result<void> check_shell_launch(const ShellLaunch& launch) {
    const std::string advice = "; reinstall Velto Studio to put the two of one build in place";
    if (launch.size != sizeof(ShellLaunch)) {
        return fail(MainError::ShellModule,
                    "the shell module (build " + std::string(k_build_id) +
                        ") was started by a launcher of another build, whose hand-over is " +
                        std::to_string(launch.size) + " bytes instead of " +
                        std::to_string(sizeof(ShellLaunch)) + advice);
    }
    if (launch.build_id == nullptr || std::strcmp(launch.build_id, k_build_id) != 0) {
        const std::string theirs = launch.build_id != nullptr ? launch.build_id : "unknown";
        return fail(MainError::ShellModule, "the shell module (build " + std::string(k_build_id) +
                                                ") was started by a launcher of another build (" +
                                                theirs + ")" + advice);
    }
    return {};
}

}  // namespace velto

[[gnu::visibility("default")]] const char* velto_studio_shell_abi() noexcept {
    return velto::k_build_id;
}
