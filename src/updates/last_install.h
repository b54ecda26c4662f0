// The package the last update installed, remembered in the data directory.
// A service can offer a signed package that does not make the running
// version newer (an older release under a new version's name, a signature
// that names no version): installed at every start it would download and
// back up without end. The record lets a run see that it is offered the
// very package the previous start installed, from the same version.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"

namespace velto::updates {

inline constexpr const char* k_last_install_file = "update-last-install.json";

struct InstalledPackage {
    std::string from_version;  // the version that installed it
    std::string version;       // the version it was offered as
    std::string digest;        // the hash of its bytes, in hexadecimal

    friend bool operator==(const InstalledPackage&, const InstalledPackage&) = default;
};

// The record in `data_dir`, or none when it is missing or unreadable: other
// programs write to that directory, so a damaged record only means that
// nothing is known.
[[nodiscard]] std::optional<InstalledPackage> read_last_install(
    const std::filesystem::path& data_dir);

// Replaces the record atomically: a new file, flushed, renamed into place.
[[nodiscard]] Result<void> write_last_install(const std::filesystem::path& data_dir,
                                              const InstalledPackage& installed);

}  // namespace velto::updates
