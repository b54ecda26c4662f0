#include "platform/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errno_error.h"
#include "platform/errors.h"

namespace velto {
namespace {

// The home directory in the user database, for when HOME gives none:
// sessions started by some launchers, services and sandboxes run without it.
Result<std::filesystem::path> home_from_user_database() {
    constexpr std::string_view k_failure = "no home directory: HOME holds no absolute path, and ";
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 16384;
    // Entries from network directories may exceed the suggestion; the
    // buffer grows on ERANGE up to a bound, as no sane entry needs more.
    constexpr std::size_t k_max_buffer = std::size_t{1} << 20;
    for (;;) {
        std::vector<char> buffer(size);
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && size < k_max_buffer) {
            size *= 2;
            continue;
        }
        if (error != 0) {
            return fail(
                PlatformError::NoHomeDirectory,
                std::string(k_failure) + "the user database lookup failed: " + errno_text(error));
        }
        if (found == nullptr) {
            return fail(PlatformError::NoHomeDirectory,
                        std::string(k_failure) + "the user database has no entry for this user");
        }
        std::filesystem::path home(found->pw_dir != nullptr ? found->pw_dir : "");
        if (!home.is_absolute()) {
            return fail(
                PlatformError::NoHomeDirectory,
                std::string(k_failure) + "the user database records no absolute home directory");
        }
        return home;
    }
}

}  // namespace

Result<std::filesystem::path> home_directory() {
    if (const char* value = std::getenv("HOME"); value != nullptr) {
        std::filesystem::path home(value);
        if (home.is_absolute()) return home;
    }
    return home_from_user_database();
}

}  // namespace velto
