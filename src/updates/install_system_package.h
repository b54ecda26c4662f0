// Installing a Debian or RPM package with the system's package tool, run
// with administrator rights.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/result.h"
#include "updates/errors.h"
#include "updates/install_files.h"
#include "updates/package_download.h"

namespace velto::updates {

enum class SystemPackage { Deb, Rpm };

inline constexpr const char* k_not_a_deb_diagnostic = "update is not a valid deb package";

// A fresh directory, named after the package type, in the first of
// `temp_locations` that takes one: where the package is downloaded to.
// NoWorkDir when none does.
[[nodiscard]] Result<detail::FreshDir> system_package_dir(
    SystemPackage kind, const std::vector<std::filesystem::path>& temp_locations);

// Copies the package into sealed memory that no process can change any more,
// verifies that copy against the package's signature once again and checks
// its format, then runs the package tool on it, named through /proc, with
// administrator rights: through "pkexec", then through "sudo -S" with a
// password asked for by "zenity" or "kdialog", then through plain "sudo",
// until one attempt succeeds. The file in the temporary directory is never
// what the tool reads: a process of the user's could rewrite it while the
// password is asked for. The password goes to sudo through a pipe and
// nowhere else. A copy that no longer matches the signature fails with the
// signature's kind, one of the wrong format with PackageFormat, and an
// install that no attempt completes with PackageTool.
[[nodiscard]] Result<void> install_system_package(SystemPackage kind,
                                                  const VerifiedPackage& package);

}  // namespace velto::updates
