// The user's desktop preferences, read once per start from
// desktop-preferences.json in the application data directory. The shell only
// ever reads this file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "updates/signed_updates.h"

namespace velto::updates {

inline constexpr std::string_view k_preferences_file = "desktop-preferences.json";
// Two boolean keys need a few dozen bytes; a file beyond this size is not
// a preferences file and is not read at all.
inline constexpr std::size_t k_preferences_max_size = std::size_t{1} << 20;

// Each preference is set only when its key holds the JSON value true.
struct Preferences {
    bool automatic_updates = false;
    bool install_next_start = false;
};

// Reads `data_dir`/desktop-preferences.json without blocking. Anything but
// a regular file of at most k_preferences_max_size bytes (after following
// symbolic links) counts as no preferences, as does a file that cannot be
// read, is not valid JSON or holds a document that is not an object.
[[nodiscard]] Preferences read_preferences(const std::filesystem::path& data_dir);

// Parses the bytes of a preferences file.
[[nodiscard]] Preferences parse_preferences(std::string_view bytes);

// The install flag of the start-time update run: on when either preference
// is set. "automatic_updates" is looked at first, "install_next_start" only
// when the first is not set.
[[nodiscard]] InstallFlag install_flag(const Preferences& preferences);

}  // namespace velto::updates
