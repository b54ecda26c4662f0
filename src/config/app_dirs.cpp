/*
 * Works out where the application keeps its data and where its installed files are. The data path
 * is settled in steps, environment first and home directory second, with the configuration's
 * identifier appended last. The resource path is left to find_resource_dir(), whose yes-or-no
 * answer becomes a Result here. No result is kept between calls.
 */
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "config/builtin_context.h"
#include "config/errors.h"
#include "config/resource_dir.h"
#include "platform/executable_path.h"
#include "platform/user_dirs.h"

namespace velto::config {
namespace {

// An environment variable that holds an absolute path. Relative values are
// ignored, as the XDG base directory rules ask.
std::optional<std::filesystem::path> absolute_path_from_env(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset.
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

Result<std::filesystem::path> data_home() {
    // A relative XDG_DATA_HOME is no error: it falls through to the home directory, so a home of
    // /home/u gives /home/u/.local/share.
    if (auto xdg = absolute_path_from_env("XDG_DATA_HOME")) return *xdg;
    auto home = home_directory();
    if (!home) {
        return fail(ConfigError::NoDataHome,
                    "no data home (XDG_DATA_HOME holds no absolute path): " + home.error().message);
    }
    return *home / ".local" / "share";
}

}  // namespace

Result<std::filesystem::path> application_data_dir(const Configuration& config) {
    auto home = data_home();
    if (!home) return pass_on(std::move(home));
    return *home / config.identifier;
}

Result<std::filesystem::path> webview_data_dir(const Configuration& config) {
    // On Linux the local data home and the data home are one directory.
    return application_data_dir(config);
}

Result<std::filesystem::path> resource_dir(const PackageInfo& package,
                                           const std::filesystem::path& executable) {
    char found[PATH_MAX];
    // The buffer must also hold the terminating NUL, so the longest path that fits has PATH_MAX -
    // 1 characters.
    if (!find_resource_dir(executable.c_str(), package.resource_subdir.c_str(), found)) {
        return fail(ConfigError::NoResourceDir,
                    "the resource directory for " + executable.native() + " is too long a path");
    }
    return std::filesystem::path(found);
}

Result<std::filesystem::path> resource_dir(const PackageInfo& package) {
    auto executable = running_executable();
    if (!executable)
        return fail(std::move(executable).error(), "cannot find the running executable");
    return resource_dir(package, *executable);
}

}  // namespace velto::config
