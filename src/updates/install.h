// The updater's install operation: puts a verified package in place of the
// installed program, by the procedure of the program's package type. An
// install is prepared before anything is downloaded, so that an install
// bound to fail is found out before the package is fetched and the user's
// data is copied.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/result.h"
#include "updates/install_files.h"
#include "updates/package_download.h"
#include "updates/package_type.h"
#include "updates/program_path.h"

namespace velto::updates {

// The temporary locations, in order of preference: the system temporary
// directory (TMPDIR, or /tmp), the user's cache directory (XDG_CACHE_HOME
// when absolute, or .cache in the home directory) and the directory that
// holds `program`. A location that cannot be determined is left out.
[[nodiscard]] std::vector<std::filesystem::path> default_temp_locations(
    const std::filesystem::path& program);

struct InstallTarget {
    PackageType type = PackageType::AppImage;
    std::filesystem::path program;
    std::vector<std::filesystem::path> temp_locations;
};

// The target of this shell: the package type its executable's marker
// records, its program path and the default temporary locations.
[[nodiscard]] InstallTarget install_target(PackageType type, const ProgramPath& program);

// A fresh private directory for one install. The package is downloaded into
// it; for an AppImage it lies on the program's file system, where a rename
// into the program's place has been seen to work.
class InstallPlan {
public:
    InstallPlan(detail::FreshDir work, PackageType type) : m_work(std::move(work)), m_type(type) {}

    [[nodiscard]] const std::filesystem::path& work_dir() const { return m_work.path(); }
    // Where the download goes.
    [[nodiscard]] std::filesystem::path package_path() const { return work_dir() / "package"; }
    [[nodiscard]] PackageType type() const { return m_type; }

private:
    detail::FreshDir m_work;
    PackageType m_type;
};

// Checks what can be checked before a package exists and makes the working
// directory. For an AppImage: the program file can be read and replaced, the
// folder that holds it takes new entries, and a file renamed from the
// working directory into that folder really arrives there (a location on
// another device, or one that refuses the rename across mounts, is passed
// over). For a Debian or RPM package: the first temporary location that
// takes a fresh directory.
[[nodiscard]] Result<InstallPlan> prepare_install(const InstallTarget& target);

// Installs `package`, which lies in the plan's working directory. Debian and
// RPM packages go to the system's package tool with administrator rights;
// every other type, AppImage and Unknown included, replaces the program file
// in place. Writing an unpacked program keeps `keep_free_bytes` free.
[[nodiscard]] Result<void> install(const VerifiedPackage& package, const InstallPlan& plan,
                                   const InstallTarget& target, std::uint64_t keep_free_bytes);

}  // namespace velto::updates
