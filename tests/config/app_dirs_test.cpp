/*
 * Checks where the application keeps its data and where it finds its resources, as the
 * environment, the user database and the file system vary. The data tests set XDG_DATA_HOME and
 * HOME for each case and compare the answer with a path ending in the configured identifier. The
 * resource tests build a small tree with a bin directory and vary what lies beside it and what
 * APPDIR says. Expected paths that depend on the machine are written with a placeholder, which is
 * replaced just before comparing.
 */
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include "config/builtin_context.h"
#include "config/errors.h"

#include "support/user_env.h"

namespace velto::config {
namespace {

namespace fs = std::filesystem;
using velto::testing::answer_as_user;
using velto::testing::ScopedEnvVar;
using velto::testing::unknown_user;

// The home directory in the user database, looked up independently of the
// code under test; none when the user has no usable entry.
std::optional<fs::path> home_in_user_database() {
    const passwd* entry = ::getpwuid(::getuid());
    // The test of the first character rejects an empty entry as well as a relative one.
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/')
        return std::nullopt;
    return fs::path(entry->pw_dir);
}

// An absolute XDG_DATA_HOME wins, then an absolute HOME with .local/share added, then the home in
// the user database. Unset, empty and relative values are all passed over in the same way, so
// "relative/data" with HOME=/home/ada gives /home/ada/.local/share.
TEST(ApplicationDataDir, FollowsTheDataHome) {
    struct Case {
        std::optional<std::string> xdg_data_home;
        std::optional<std::string> home;
        std::string data_home;  // "<database>" stands for the home in the user database
    };
    const Case cases[] = {
        {"/srv/xdg", "/home/ada", "/srv/xdg"},
        {"/srv/xdg/", "/home/ada", "/srv/xdg/"},
        {std::nullopt, "/home/ada", "/home/ada/.local/share"},
        {"", "/home/ada", "/home/ada/.local/share"},
        {"relative/data", "/home/ada", "/home/ada/.local/share"},
        {"/srv/xdg", std::nullopt, "/srv/xdg"},
        {std::nullopt, "/home/with space", "/home/with space/.local/share"},
        // Without a usable HOME the user database names the home directory.
        {std::nullopt, std::nullopt, "<database>/.local/share"},
        {"", "", "<database>/.local/share"},
        {"relative/data", "relative/home", "<database>/.local/share"},
        {std::nullopt, ".", "<database>/.local/share"},
    };
    const std::optional<fs::path> database_home = home_in_user_database();
    Configuration config = builtin_configuration();
    for (const Case& c : cases) {
        // Both variables are set for every case, so the environment the tests were started in has
        // no influence on the answer.
        ScopedEnvVar xdg("XDG_DATA_HOME", c.xdg_data_home);
        ScopedEnvVar home("HOME", c.home);
        std::string label = "XDG_DATA_HOME=" + c.xdg_data_home.value_or("<unset>") +
                            " HOME=" + c.home.value_or("<unset>");
        auto app_dir = application_data_dir(config);
        auto webview_dir = webview_data_dir(config);
        std::string expected = c.data_home;
        if (expected.starts_with("<database>")) {
            // On a machine whose database has no usable home for this user, the same cases must
            // fail with NoDataHome instead, so they still check something there.
            if (!database_home) {
                ASSERT_FALSE(app_dir.has_value()) << label;
                EXPECT_TRUE(app_dir.error().is(ConfigError::NoDataHome)) << label;
                EXPECT_FALSE(webview_dir.has_value()) << label;
                continue;
            }
            // The placeholder is 10 characters long: with a database home of /home/ada,
            // "<database>/.local/share" becomes "/home/ada/.local/share".
            expected.replace(0, 10, database_home->string());
        }
        ASSERT_TRUE(app_dir.has_value()) << label << ": " << app_dir.error().message;
        // Paths are compared and not strings, and joining adds no second slash, so "/srv/xdg" and
        // "/srv/xdg/" lead to the same directory.
        EXPECT_EQ(*app_dir, fs::path(expected) / config.identifier) << label;
        ASSERT_TRUE(webview_dir.has_value()) << label;
        // The web view shares the application's directory; a separate one would move its stored
        // data.
        EXPECT_EQ(*webview_dir, *app_dir) << label;
    }
}

TEST(ApplicationDataDir, ThereIsNoneWithoutADataHomeOrAHomeDirectory) {
    // Changing to another user ID takes root, and the database fallback can only come up empty for
    // a user without an entry, so the test is skipped where either is lacking.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user the database does not know";
    const auto uid = unknown_user();
    if (!uid) GTEST_SKIP() << "every user ID tried has an entry in the user database";
    const Configuration config = builtin_configuration();
    // Folds the directory or the kind of failure into one string, so that a single comparison
    // covers both outcomes of the call made as the other user.
    const auto answer = [&config] {
        auto dir = application_data_dir(config);
        if (dir) return dir->string();
        return dir.error().is(ConfigError::NoDataHome) ? std::string("<no data home>")
                                                       : std::string("<other failure>");
    };
    const struct {
        std::optional<std::string> xdg_data_home;
        std::optional<std::string> home;
        std::string expected;
    } cases[] = {
        {"/srv/xdg", std::nullopt, "/srv/xdg/" + config.identifier},
        {std::nullopt, "/home/ada", "/home/ada/.local/share/" + config.identifier},
        {std::nullopt, std::nullopt, "<no data home>"},
        {"relative/data", "relative/home", "<no data home>"},
        {"", "", "<no data home>"},
    };
    for (const auto& c : cases) {
        ScopedEnvVar xdg("XDG_DATA_HOME", c.xdg_data_home);
        ScopedEnvVar home("HOME", c.home);
        EXPECT_EQ(answer_as_user(*uid, answer), c.expected)
            << "XDG_DATA_HOME=" << c.xdg_data_home.value_or("<unset>")
            << " HOME=" << c.home.value_or("<unset>");
    }
}

class ResourceDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The expected paths are built from this root and compared with resolved ones, so a
        // temporary directory reached through a symbolic link would otherwise make them differ.
        m_root = fs::canonical(m_scratch.path());
        fs::create_directories(m_root / "bin");
        std::ofstream(m_root / "bin" / "velto-studio-desktop") << "";
        // Relative, because it is joined to several prefixes: the parent of bin, $APPDIR/usr and
        // /usr.
        m_package.resource_subdir = "lib/Velto Studio";
    }
    velto::testing::TempDir m_scratch{"velto-resources"};
    fs::path m_root;
    PackageInfo m_package;
};

// The order is the directory beside bin, then APPDIR, then /usr, with an empty APPDIR treated as
// unset. The test creates neither fallback directory, so those answers are expected by name alone.
TEST_F(ResourceDirTest, PrefersTheLibDirectoryBesideTheExecutable) {
    struct Case {
        const char* label;
        bool lib_dir_exists;
        std::optional<std::string> appdir;
        std::string expected;  // "<root>" stands for the temporary tree
    };
    const Case cases[] = {
        {"lib directory, no APPDIR", true, std::nullopt, "<root>/lib/Velto Studio"},
        {"lib directory wins over APPDIR", true, "/tmp/app.AppDir", "<root>/lib/Velto Studio"},
        {"no lib directory, APPDIR", false, "/tmp/app.AppDir",
         "/tmp/app.AppDir/usr/lib/Velto Studio"},
        {"no lib directory, no APPDIR", false, std::nullopt, "/usr/lib/Velto Studio"},
        {"no lib directory, empty APPDIR", false, "", "/usr/lib/Velto Studio"},
    };
    for (const Case& c : cases) {
        // Clears what an earlier case created; otherwise the directory from the first two would
        // win in the later ones too.
        fs::remove_all(m_root / "lib");
        if (c.lib_dir_exists) fs::create_directories(m_root / "lib" / "Velto Studio");
        ScopedEnvVar appdir("APPDIR", c.appdir);
        std::string expected = c.expected;
        // Replaces the 6 characters of "<root>": with a root of /tmp/x the first case expects
        // /tmp/x/lib/Velto Studio.
        if (expected.starts_with("<root>")) expected.replace(0, 6, m_root.string());
        const auto found = resource_dir(m_package, m_root / "bin" / "velto-studio-desktop");
        ASSERT_TRUE(found.has_value()) << c.label << ": " << found.error().message;
        EXPECT_EQ(*found, fs::path(expected)) << c.label;
    }
}

TEST_F(ResourceDirTest, ResolvesTheLibDirectoryToItsCanonicalPath) {
    // The executable is reached through a symbolic link to its directory and
    // the resource directory is itself a link; both resolve.
    fs::create_directories(m_root / "store" / "resources");
    fs::create_directories(m_root / "lib");
    fs::create_directory_symlink(m_root / "store" / "resources", m_root / "lib" / "Velto Studio");
    fs::create_directory_symlink(m_root / "bin", m_root / "linked-bin");
    ScopedEnvVar appdir("APPDIR", std::nullopt);
    const auto found = resource_dir(m_package, m_root / "linked-bin" / "velto-studio-desktop");
    ASSERT_TRUE(found.has_value()) << found.error().message;
    // Needs no resolving here, since the root is already canonical and both directories below it
    // are real ones.
    EXPECT_EQ(*found, m_root / "store" / "resources");
}

TEST_F(ResourceDirTest, APathTooLongIsAnErrorOfItsOwnKind) {
    // With no lib directory in the tree the lookup falls through to APPDIR, and PATH_MAX letters
    // after the slash already exceed the limit before the rest is added.
    ScopedEnvVar appdir("APPDIR", "/" + std::string(PATH_MAX, 'a'));
    const auto found = resource_dir(m_package, m_root / "bin" / "velto-studio-desktop");
    ASSERT_FALSE(found.has_value());
    EXPECT_TRUE(found.error().is(ConfigError::NoResourceDir)) << found.error().message;
}

TEST(ResourceDir, RunningExecutableResolves) {
    PackageInfo package;
    package.resource_subdir = "lib/Velto Studio";
    ScopedEnvVar appdir("APPDIR", "/tmp/app.AppDir");
    // Without a path argument the lookup starts from the running executable, here the test program
    // itself.
    auto dir = resource_dir(package);
    ASSERT_TRUE(dir.has_value()) << dir.error().message;
    // Dropping two components goes from /x/bin/tests to /x, and the resource directory is looked
    // for in /x/lib.
    auto beside =
        fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "lib" / "Velto Studio";
    // Either answer can be right, depending on whether the build tree has such a directory, so the
    // expectation is chosen at run time.
    EXPECT_EQ(*dir, fs::exists(beside) ? fs::canonical(beside)
                                       : fs::path("/tmp/app.AppDir/usr/lib/Velto Studio"));
}

}  // namespace
}  // namespace velto::config
