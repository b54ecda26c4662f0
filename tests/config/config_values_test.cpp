/*
 * Checks the values that make_builtin_context() hands out: configuration, plugin settings, package
 * information, assets and window icon. The fixture builds a new context for each test, and a
 * failed build stops the test before its body, so the bodies dereference m_context without a
 * check. Expected values are literals or macros such as VELTO_PROJECT_VERSION and VELTO_APP_ID,
 * which the build has to define, and icon paths are resolved in the source tree.
 */
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/builtin_context.h"
#include "source_files.h"

namespace velto::config {
namespace {

// Three labels, each starting with a letter and holding letters, digits and
// hyphens, the last being the product's short name.
bool is_reverse_domain_for_product(std::string_view identifier) {
    std::vector<std::string_view> labels;
    // Empty labels are kept for the next loop to reject: "a..b" gives "a", "" and "b", and an
    // empty identifier gives one empty label.
    for (std::size_t start = 0;;) {
        auto dot = identifier.find('.', start);
        labels.push_back(
            identifier.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (std::string_view label : labels) {
        // The emptiness test has to come before front(). The casts keep a negative char out of
        // isalpha and isalnum, where it would be undefined behaviour.
        if (label.empty() || !std::isalpha(static_cast<unsigned char>(label.front()))) return false;
        for (char c : label) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        }
    }
    return labels.size() == 3 && labels.back() == "velto-studio";
}

class BuiltinContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = make_builtin_context();
        ASSERT_TRUE(made.has_value()) << made.error().message;
        m_context = *made;
    }
    std::shared_ptr<const BuiltinContext> m_context;
};

TEST_F(BuiltinContextTest, ConfigurationValues) {
    const Configuration& config = m_context->config;
    EXPECT_EQ(config.product_name, "Velto Studio");
    // The build passes the project version to the program and to this test
    // alike, so the two can only differ if a second copy crept in.
    EXPECT_EQ(config.version, VELTO_PROJECT_VERSION);
    EXPECT_EQ(config.identifier, VELTO_APP_ID);
    EXPECT_TRUE(is_reverse_domain_for_product(config.identifier)) << config.identifier;
    EXPECT_EQ(config.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
    for (const std::string& icon : config.icons) {
        // file_size throws for a missing file, so an icon absent from the source tree fails the
        // test by an exception.
        EXPECT_GT(std::filesystem::file_size(test::source_path(icon)), 0u) << icon;
    }
}

TEST_F(BuiltinContextTest, PluginSettingsHoldOnlyTheUpdaterWithEmptyValues) {
    const nlohmann::json& plugins = m_context->config.plugins;
    ASSERT_TRUE(plugins.is_object());
    ASSERT_EQ(plugins.size(), 1u);
    const nlohmann::json& updater = plugins.at("updater");
    ASSERT_TRUE(updater.is_object());
    EXPECT_EQ(updater.size(), 2u);
    EXPECT_TRUE(updater.at("endpoints").is_array());
    EXPECT_TRUE(updater.at("endpoints").empty());
    EXPECT_TRUE(updater.at("pubkey").is_string());
    EXPECT_EQ(updater.at("pubkey"), "");
    // The serialised form is what the updater reads back.
    EXPECT_EQ(plugins.dump(), R"({"updater":{"endpoints":[],"pubkey":""}})");
}

TEST_F(BuiltinContextTest, PackageInformation) {
    const PackageInfo& package = m_context->package;
    EXPECT_EQ(package.name, "Velto Studio");
    EXPECT_EQ(package.version.to_string(), VELTO_PROJECT_VERSION);
    EXPECT_TRUE(package.version.pre_release().empty());
    EXPECT_TRUE(package.version.build().empty());
    EXPECT_EQ(package.authors, "");
    EXPECT_EQ(package.description, "");
    EXPECT_EQ(package.package_name, "velto-studio-desktop");
    EXPECT_EQ(package.resource_subdir, VELTO_RESOURCE_SUBDIR);
}

TEST_F(BuiltinContextTest, PackageVersionComparesAsTheCurrentRelease) {
    const SemVer& current = m_context->package.version;
    const std::string same = current.to_string();
    const std::uint64_t major = current.major(), minor = current.minor(), patch = current.patch();
    struct Case {
        std::string release;
        bool newer;
    };
    // For a current version 1.4.2 the newer ones are 1.4.3, 1.5.0 and 2.0.0. Build metadata takes
    // no part in precedence and a pre-release ranks below its release, so neither 1.4.2+build.7
    // nor 1.4.2-rc.1 is newer.
    std::vector<Case> cases = {
        {SemVer(major, minor, patch + 1).to_string(), true},
        {SemVer(major, minor + 1, 0).to_string(), true},
        {SemVer(major + 1, 0, 0).to_string(), true},
        {same, false},
        {same + "+build.7", false},
        {same + "-rc.1", false},
    };
    // The parts are unsigned: without the guards 0 - 1 would wrap to a huge number and make a
    // newer version. 1.3.99 stays below 1.4.0 because minor outranks patch.
    if (patch > 0) cases.push_back({SemVer(major, minor, patch - 1).to_string(), false});
    if (minor > 0) cases.push_back({SemVer(major, minor - 1, 99).to_string(), false});
    for (const Case& c : cases) {
        auto release = SemVer::parse(c.release);
        ASSERT_TRUE(release.has_value()) << c.release;
        EXPECT_EQ(*release > current, c.newer) << c.release;
    }
}

TEST_F(BuiltinContextTest, ContextCarriesTheBuiltinAssetsAndIcon) {
    // Compares addresses: the context must point at the built-in table itself, not at an equal
    // copy.
    EXPECT_EQ(m_context->assets, &AssetTable::builtin());
    EXPECT_EQ(m_context->window_icon.width, 32);
    EXPECT_EQ(m_context->window_icon.height, 32);
    EXPECT_EQ(m_context->window_icon.rgba.size(), 4096u);
}

}  // namespace
}  // namespace velto::config
