/*
 * Finds the resource directory with C library calls and fixed buffers, trying up to three places
 * in order. Only the place beside the executable is checked for existence; the other two are
 * composed and returned as they are. The variant for the running program reads its own path and
 * then follows the same route.
 */
#include "config/resource_dir.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef VELTO_RESOURCE_SUBDIR
#error "VELTO_RESOURCE_SUBDIR must be defined by the build"
#endif

namespace velto::config {
namespace {

// Writes the parts one after another into `out`; false when they do not
// fit.
bool join(std::span<char> out, const char* first, const char* second, const char* third) noexcept {
    if (out.empty()) return false;
    const int written = std::snprintf(out.data(), out.size(), "%s%s%s", first, second, third);
    // snprintf returns the full length without the NUL, so a result equal to the buffer size was
    // already cut short.
    return written >= 0 && static_cast<std::size_t>(written) < out.size();
}

}  // namespace

const char* const k_resource_subdir = VELTO_RESOURCE_SUBDIR;

bool find_resource_dir(const char* executable, const char* subdir, std::span<char> out) noexcept {
    char beside[PATH_MAX];
    const char* slash = std::strrchr(executable, '/');
    if (slash != nullptr) {
        const auto directory = static_cast<std::size_t>(slash - executable);
        // For /opt/v/bin/app and lib/x this gives /opt/v/bin/../lib/x, which realpath turns into
        // /opt/v/lib/x. A candidate that is too long or missing is passed over, not reported.
        const int written = std::snprintf(beside, sizeof beside, "%.*s/../%s",
                                          static_cast<int>(directory), executable, subdir);
        char canonical[PATH_MAX];
        if (written >= 0 && static_cast<std::size_t>(written) < sizeof beside &&
            ::realpath(beside, canonical) != nullptr) {
            return join(out, canonical, "", "");
        }
    }
    // An AppImage mounts its contents at APPDIR.
    if (const char* appdir = std::getenv("APPDIR"); appdir != nullptr && *appdir != '\0') {
        return join(out, appdir, "/usr/", subdir);
    }
    return join(out, "/usr/", subdir, "");
}

bool find_running_resource_dir(std::span<char> out) noexcept {
    char executable[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for it.
    const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length <= 0) return false;
    executable[length] = '\0';
    return find_resource_dir(executable, k_resource_subdir, out);
}

}  // namespace velto::config
