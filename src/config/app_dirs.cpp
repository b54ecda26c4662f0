#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "config/builtin_context.h"
#include "platform/log.h"

namespace velto::config {
namespace {

// An environment variable that holds an absolute path. Relative values are
// ignored, as the XDG base directory rules ask.
std::optional<std::filesystem::path> absolute_path_from_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

// The home directory recorded for the user in the user database, for when
// HOME gives none: sessions started by some launchers, services and sandboxes
// run without it.
std::optional<std::filesystem::path> home_from_user_database() {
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
        if (error != 0 || found == nullptr) {
            log::debug(log::k_config,
                       error != 0 ? "user database lookup failed: " +
                                        std::generic_category().message(error)
                                  : std::string("the user database has no entry for this user"));
            return std::nullopt;
        }
        if (found->pw_dir == nullptr) return std::nullopt;
        std::filesystem::path home(found->pw_dir);
        if (!home.is_absolute()) return std::nullopt;
        return home;
    }
}

Result<std::filesystem::path> data_home() {
    if (auto xdg = absolute_path_from_env("XDG_DATA_HOME")) return *xdg;
    // An empty or relative HOME is treated as unset: data placed relative to
    // whatever directory the shell was started from would seem lost to the
    // user on the next start.
    if (auto home = absolute_path_from_env("HOME")) return *home / ".local" / "share";
    if (auto home = home_from_user_database()) return *home / ".local" / "share";
    return fail(
        "no data home: neither XDG_DATA_HOME nor HOME holds an absolute path, and the user "
        "database gives no home directory");
}

}  // namespace

Result<std::filesystem::path> application_data_dir(const Configuration& config) {
    auto home = data_home();
    if (!home) return fail(home.error().message);
    return *home / config.identifier;
}

Result<std::filesystem::path> webview_data_dir(const Configuration& config) {
    // On Linux the local data home and the data home are one directory.
    return application_data_dir(config);
}

std::filesystem::path resource_dir(const PackageInfo& package,
                                   const std::filesystem::path& executable) {
    std::error_code error;
    auto beside =
        std::filesystem::canonical(executable.parent_path() / ".." / "lib" / package.name, error);
    if (!error) return beside;
    if (const char* appdir = std::getenv("APPDIR")) {
        return std::string(appdir) + "/usr/lib/" + package.name;
    }
    return "/usr/lib/" + package.name;
}

Result<std::filesystem::path> resource_dir(const PackageInfo& package) {
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail("cannot find the running executable: " + error.message());
    return resource_dir(package, executable);
}

}  // namespace velto::config
