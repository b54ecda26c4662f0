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

namespace velto {
namespace {

namespace fs = std::filesystem;

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (m_old) {
            ::setenv(m_name, m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// home_directory()'s answer as text: the path, or the kind of its failure.
std::string answer() {
    auto home = home_directory();
    if (home) return home->string();
    return home.error().is(PlatformError::NoHomeDirectory) ? "<no home directory>"
                                                           : "<other failure>";
}

// A user ID the user database has no entry for.
std::optional<uid_t> unknown_user() {
    for (uid_t uid = 54321; uid < 54421; ++uid) {
        errno = 0;
        if (::getpwuid(uid) == nullptr && errno == 0) return uid;
    }
    return std::nullopt;
}

// What `body` returns in a child process that runs as `uid`.
std::string answer_as_user(uid_t uid, const std::function<std::string()>& body) {
    int ends[2];
    if (::pipe(ends) != 0) return "<no pipe>";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        const std::string text = ::setresuid(uid, uid, uid) == 0 ? body() : "<setresuid failed>";
        const ssize_t written = ::write(ends[1], text.data(), text.size());
        ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(ends[1]);
    std::string text;
    char chunk[256];
    ssize_t length = 0;
    while ((length = ::read(ends[0], chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(length));
    }
    ::close(ends[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return "<child failed>";
    }
    return text;
}

TEST(HomeDirectory, IsAnAbsoluteHomeOrElseTheUserDatabaseEntry) {
    const passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') {
        GTEST_SKIP() << "this user has no absolute home directory in the user database";
    }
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
        ScopedEnv home("HOME", c.home);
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
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(answer_as_user(*uid, answer), c.expected)
            << "HOME=" << c.home.value_or("<unset>");
    }
}

}  // namespace
}  // namespace velto
