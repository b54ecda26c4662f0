#include "updates/preferences.h"

#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace velto::updates {
namespace {

bool is_set(const nlohmann::json& document, const char* key) {
    const auto found = document.find(key);
    return found != document.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

Preferences parse_preferences(std::string_view bytes) {
    // Without exceptions: an invalid document yields a discarded value.
    const auto document = nlohmann::json::parse(bytes, nullptr, false);
    if (!document.is_object()) return {};
    return {is_set(document, "automatic_updates"), is_set(document, "install_next_start")};
}

Preferences read_preferences(const std::filesystem::path& data_dir) {
    std::error_code error;
    const auto path = data_dir / k_preferences_file;
    // An ifstream opens a directory without complaint on Linux and then
    // fails to read it; either way the result is no preferences.
    if (std::filesystem::is_directory(path, error)) return {};
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return {};
    return parse_preferences(bytes);
}

InstallFlag install_flag(const Preferences& preferences) {
    if (preferences.automatic_updates) return InstallFlag::On;
    return preferences.install_next_start ? InstallFlag::On : InstallFlag::Off;
}

}  // namespace velto::updates
