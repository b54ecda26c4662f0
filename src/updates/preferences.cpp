/*
 * Turns the desktop preferences file into the flag that decides on installing at start. Trouble
 * with the file never reaches the caller as an error: it leaves both preferences false, which
 * gives Off, and is noted in the debug log.
 */
#include "updates/preferences.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "platform/result.h"
#include "updates/file_contents.h"

namespace velto::updates {
namespace {

// The type is tested before get<bool>, which throws on other types. The string "true" and the
// number 1 count as not set.
bool is_set(const nlohmann::json& document, const char* key) {
    const auto found = document.find(key);
    return found != document.end() && found->is_boolean() && found->get<bool>();
}

Preferences from_document(const nlohmann::json& document) {
    if (!document.is_object()) return {};
    // Filled by position, so the order must match the fields of Preferences.
    return {is_set(document, "automatic_updates"), is_set(document, "install_next_start")};
}

}  // namespace

Preferences parse_preferences(std::string_view bytes) {
    // Without exceptions: an invalid document yields a discarded value.
    return from_document(nlohmann::json::parse(bytes, nullptr, false));
}

Preferences read_preferences(const std::filesystem::path& data_dir) {
    const auto path = data_dir / k_preferences_file;
    const auto bytes = detail::read_regular_file(path, k_preferences_max_size);
    if (!bytes) {
        log::debug(log::k_updates,
                   "desktop preferences not used, " + path.string() + ": " + bytes.error().message);
        return {};
    }
    // Parsed here and not through parse_preferences, so that the log can tell invalid JSON from a
    // valid document of another type.
    const auto document = nlohmann::json::parse(*bytes, nullptr, false);
    if (!document.is_object()) {
        log::debug(log::k_updates,
                   "desktop preferences not used, " + path.string() + ": " +
                       (document.is_discarded() ? "not valid JSON" : "not a JSON object"));
    }
    return from_document(document);
}

InstallFlag install_flag(const Preferences& preferences) {
    if (preferences.automatic_updates) return InstallFlag::On;
    return preferences.install_next_start ? InstallFlag::On : InstallFlag::Off;
}

}  // namespace velto::updates
