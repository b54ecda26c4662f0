#include "updates/preferences.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "updates/before_backend.h"

namespace velto::updates {
namespace {

class DataDir {
public:
    DataDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velto prefs XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        m_path = pattern;
    }
    ~DataDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

struct PreferencesCase {
    const char* name;
    std::optional<std::string> file;  // nothing: no file at all
    bool automatic_updates;
    bool install_next_start;
    InstallFlag install;
};

const PreferencesCase k_cases[] = {
    {"no file", std::nullopt, false, false, InstallFlag::Off},
    {"invalid JSON", R"({"automatic_updates":true)", false, false, InstallFlag::Off},
    {"empty file", "", false, false, InstallFlag::Off},
    {"empty array", "[]", false, false, InstallFlag::Off},
    {"a string", R"("automatic_updates")", false, false, InstallFlag::Off},
    {"empty object", "{}", false, false, InstallFlag::Off},
    {"automatic updates", R"({"automatic_updates":true})", true, false, InstallFlag::On},
    {"install next start", R"({"install_next_start":true})", false, true, InstallFlag::On},
    {"both", R"({"automatic_updates":true,"install_next_start":true})", true, true, InstallFlag::On},
    {"install next start without automatic updates",
     R"({"automatic_updates":false,"install_next_start":true})", false, true, InstallFlag::On},
    {"both false", R"({"automatic_updates":false,"install_next_start":false})", false, false, InstallFlag::Off},
    {"true as a string", R"({"automatic_updates":"true","install_next_start":"true"})", false, false, InstallFlag::Off},
    {"true as a number", R"({"automatic_updates":1})", false, false, InstallFlag::Off},
    {"null", R"({"automatic_updates":null})", false, false, InstallFlag::Off},
    {"other keys", R"({"theme":"dark","Automatic_updates":true,"nested":{"install_next_start":true}})",
     false, false, InstallFlag::Off},
    {"surrounding whitespace", " \n{\"install_next_start\": true}\n", false, true, InstallFlag::On},
};

TEST(Preferences, OnlyTheValueTrueSetsAPreference) {
    for (const auto& c : k_cases) {
        DataDir dir;
        if (c.file) std::ofstream(dir.path() / "desktop-preferences.json", std::ios::binary) << *c.file;
        const Preferences preferences = read_preferences(dir.path());
        EXPECT_EQ(preferences.automatic_updates, c.automatic_updates) << c.name;
        EXPECT_EQ(preferences.install_next_start, c.install_next_start) << c.name;
        EXPECT_EQ(install_flag(preferences), c.install) << c.name;
    }
}

TEST(Preferences, UnreadableFileCountsAsNone) {
    DataDir dir;
    std::filesystem::create_directory(dir.path() / "desktop-preferences.json");
    const Preferences from_directory = read_preferences(dir.path());
    EXPECT_FALSE(from_directory.automatic_updates || from_directory.install_next_start);
    const Preferences from_missing_dir = read_preferences(dir.path() / "does not exist");
    EXPECT_FALSE(from_missing_dir.automatic_updates || from_missing_dir.install_next_start);
}

TEST(BeforeBackend, AnswersWithTheRunsSentenceWhateverThePreferences) {
    for (const char* file : {"", R"({"automatic_updates":true})", R"({"install_next_start":true})"}) {
        DataDir dir;
        std::ofstream(dir.path() / "desktop-preferences.json", std::ios::binary) << file;
        const AppHandle app{nullptr};
        EXPECT_EQ(before_backend(app, dir.path()), "Unsigned preview: signed updates are not configured yet.");
    }
}

}  // namespace
}  // namespace velto::updates
