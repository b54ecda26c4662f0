#include "updates/install.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "updates/install_appimage.h"
#include "updates/install_system_package.h"

namespace velto::updates {
namespace {

const char* non_empty(const char* text) {
    return text != nullptr && *text != '\0' ? text : nullptr;
}

std::filesystem::path home_directory() {
    if (const char* home = non_empty(std::getenv("HOME"))) return home;
    std::string buffer(16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && non_empty(found->pw_dir) != nullptr) {
        return found->pw_dir;
    }
    return {};
}

}  // namespace

std::vector<std::filesystem::path> default_temp_locations(const std::filesystem::path& program) {
    std::vector<std::filesystem::path> locations;
    const char* tmpdir = non_empty(std::getenv("TMPDIR"));
    locations.emplace_back(tmpdir != nullptr ? tmpdir : "/tmp");
    const char* cache = non_empty(std::getenv("XDG_CACHE_HOME"));
    if (cache != nullptr && cache[0] == '/') {
        locations.emplace_back(cache);
    } else if (auto home = home_directory(); home.is_absolute()) {
        locations.push_back(home / ".cache");
    }
    if (program.has_parent_path()) locations.push_back(program.parent_path());
    return locations;
}

InstallTarget install_target(const ProgramPath& program) {
    return {current_package_type(), program.path, default_temp_locations(program.path)};
}

Result<void> install(std::span<const std::uint8_t> package, const InstallTarget& target) {
    switch (target.type) {
        case PackageType::Deb:
            return install_system_package(SystemPackage::Deb, package, target.temp_locations);
        case PackageType::Rpm:
            return install_system_package(SystemPackage::Rpm, package, target.temp_locations);
        case PackageType::AppImage:
        case PackageType::Msi:
        case PackageType::Nsis:
        case PackageType::Unknown:
            break;
    }
    return install_appimage(package, {target.program, target.temp_locations, {}});
}

}  // namespace velto::updates
