/*
 * Routes an update's installation by package type: Deb and Rpm go to the system package functions,
 * other types to the AppImage ones. install_target() gathers the inputs, prepare_install() obtains
 * the working directory, and install() then takes the resulting plan. Both of the latter choose
 * through system_package(), so they agree as long as they get the same target.
 */
#include "updates/install.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/log.h"
#include "platform/user_dirs.h"
#include "updates/install_appimage.h"
#include "updates/install_system_package.h"

namespace velto::updates {
namespace {

// Lets a variable that is set but empty count as unset.
const char* non_empty(const char* text) {
    return text != nullptr && *text != '\0' ? text : nullptr;
}

// No default case, so a compiler can warn when a new package type is not handled here.
std::optional<SystemPackage> system_package(PackageType type) {
    switch (type) {
        case PackageType::Deb:
            return SystemPackage::Deb;
        case PackageType::Rpm:
            return SystemPackage::Rpm;
        case PackageType::AppImage:
        case PackageType::Msi:
        case PackageType::Nsis:
        case PackageType::Unknown:
            break;
    }
    return std::nullopt;
}

}  // namespace

// Lists candidates in order of preference, without checking that they exist or can be written to.
std::vector<std::filesystem::path> default_temp_locations(const std::filesystem::path& program) {
    std::vector<std::filesystem::path> locations;
    const char* tmpdir = non_empty(std::getenv("TMPDIR"));
    locations.emplace_back(tmpdir != nullptr ? tmpdir : "/tmp");
    const char* cache = non_empty(std::getenv("XDG_CACHE_HOME"));
    // A relative XDG_CACHE_HOME is ignored in favour of ~/.cache; if the home directory is unknown
    // as well, the list has no cache entry.
    if (cache != nullptr && cache[0] == '/') {
        locations.emplace_back(cache);
    } else if (auto home = home_directory()) {
        locations.push_back(*home / ".cache");
    }
    // A bare program name has no parent, and would add an empty path.
    if (program.has_parent_path()) locations.push_back(program.parent_path());
    return locations;
}

InstallTarget install_target(PackageType type, const ProgramPath& program) {
    return {type, program.path, default_temp_locations(program.path)};
}

Result<InstallPlan> prepare_install(const InstallTarget& target) {
    if (const auto kind = system_package(target.type)) {
        auto work = system_package_dir(*kind, target.temp_locations);
        if (!work) return pass_on(std::move(work));
        return InstallPlan(std::move(*work), target.type);
    }
    auto work = appimage_work_dir(target.program, target.temp_locations);
    if (!work) return pass_on(std::move(work));
    return InstallPlan(std::move(*work), target.type);
}

// The plan and `keep_free_bytes` matter only on the AppImage route.
Result<void> install(const VerifiedPackage& package, const InstallPlan& plan,
                     const InstallTarget& target, std::uint64_t keep_free_bytes) {
    if (const auto kind = system_package(target.type)) {
        return install_system_package(*kind, package);
    }
    return install_appimage(package, {target.program, plan.work_dir(), keep_free_bytes});
}

}  // namespace velto::updates
