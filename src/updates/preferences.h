// The user's desktop preferences, read once per start from
// desktop-preferences.json in the application data directory. The shell only
// ever reads this file.
#pragma once

#include <filesystem>
#include <string_view>

#include "updates/check.h"

namespace velto::updates {

inline constexpr std::string_view k_preferences_file = "desktop-preferences.json";

// Each preference is set only when its key holds the JSON value true.
struct Preferences {
    bool automatic_updates = false;
    bool install_next_start = false;
};

// Reads `data_dir`/desktop-preferences.json. A file that cannot be read or
// is not valid JSON counts as no preferences, as does a document that is not
// an object.
[[nodiscard]] Preferences read_preferences(const std::filesystem::path& data_dir);

// Parses the bytes of a preferences file.
[[nodiscard]] Preferences parse_preferences(std::string_view bytes);

// The install flag of the start-time update run: on when either preference
// is set. "automatic_updates" is looked at first, "install_next_start" only
// when the first is not set.
[[nodiscard]] InstallFlag install_flag(const Preferences& preferences);

}  // namespace velto::updates
