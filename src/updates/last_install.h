// The package the last update installed, remembered in the data directory.
// A service can offer a signed package that does not make the running
// version newer (an older release under a new version's name): installed at
// every start it would download and back up without end. The record lets a
// run see, before it downloads anything, that it is offered the very package
// the previous start installed, from the same version.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velto::updates {

inline constexpr const char* k_last_install_file = "update-last-install.json";

struct InstalledPackage {
    std::string from_version;  // the version that installed it
    std::string version;       // the version it was offered as
    std::string signature;     // its signature's identity (package_signature_id)

    friend bool operator==(const InstalledPackage&, const InstalledPackage&) = default;
};

// What tells one signed package from another before it is downloaded: the
// key identifier and the Ed25519 signature of the release's signature text,
// in hexadecimal. Ed25519 signs deterministically, so the same bytes signed
// with the same key give the same signature whatever the trusted comment
// says, and a signature that verifies holds for one package only. None when
// the text does not read as a signature.
[[nodiscard]] std::optional<std::string> package_signature_id(std::string_view signature_text);

// The record in `data_dir`, or none when it is missing or unreadable: other
// programs write to that directory, so a damaged record only means that
// nothing is known.
[[nodiscard]] std::optional<InstalledPackage> read_last_install(
    const std::filesystem::path& data_dir);

// Replaces the record atomically: a new file, flushed, renamed into place.
[[nodiscard]] Result<void> write_last_install(const std::filesystem::path& data_dir,
                                              const InstalledPackage& installed);

}  // namespace velto::updates
