// The home directory rule: HOME when it holds an absolute path, otherwise
// the user database; a user the database does not know has none.
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/user_dirs.h"

#include "support/user_env.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using velto::testing::answer_as_user;
using velto::testing::ScopedEnvVar;
using velto::testing::unknown_user;

// home_directory()'s answer as text: the path, or the kind of its failure.
std::string answer() {
    // Text can be compared with the table entries directly, and it can also pass through the pipe
    // from the child process in which answer_as_user() runs this function.
    auto home = home_directory();
    if (home) return home->string();
    return home.error().is(PlatformError::NoHomeDirectory) ? "<no home directory>"
                                                           : "<other failure>";
}

TEST(HomeDirectory, IsAnAbsoluteHomeOrElseTheUserDatabaseEntry) {
    const passwd* entry = ::getpwuid(::getuid());
    // The fallback cases expect this entry's directory, so without an absolute one they would have
    // nothing to compare with.
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') {
        GTEST_SKIP() << "this user has no absolute home directory in the user database";
    }
    // Copied at once, because getpwuid() returns storage that a later lookup may overwrite.
    const std::string database = entry->pw_dir;
    const struct {
        std::optional<std::string> home;
        std::string expected;
    } cases[] = {
        {"/home/ada", "/home/ada"},
        {"/home/ada/", "/home/ada/"},
        {"/home/with space", "/home/with space"},
        {std::nullopt, database},
        {"", database},
        // A relative HOME counts as unset.
        {"relative/home", database},
        {".", database},
    };
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so HOME has its earlier value back before the next case;
        // an empty optional unsets it.
        ScopedEnvVar home("HOME", c.home);
        EXPECT_EQ(answer(), c.expected) << "HOME=" << c.home.value_or("<unset>");
    }
}

TEST(HomeDirectory, FailsForAUserTheDatabaseDoesNotKnowWithoutAnAbsoluteHome) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user the database does not know";
    const auto uid = unknown_user();
    if (!uid) GTEST_SKIP() << "every user ID tried has an entry in the user database";
    const struct {
        std::optional<std::string> home;
        std::string expected;
    } cases[] = {
        {"/home/ada", "/home/ada"},
        {std::nullopt, "<no home directory>"},
        {"", "<no home directory>"},
        {"relative/home", "<no home directory>"},
    };
    for (const auto& c : cases) {
        ScopedEnvVar home("HOME", c.home);
        // HOME is changed in the parent and inherited through fork(), while the user ID changes in
        // the child alone, so this process stays root for the next case. A failure of the helper
        // itself comes back as a text such as "<child failed>", which matches no expected answer.
        EXPECT_EQ(answer_as_user(*uid, answer), c.expected)
            << "HOME=" << c.home.value_or("<unset>");
    }
}

}  // namespace
}  // namespace velto
