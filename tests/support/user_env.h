// Test helpers for code that reads the environment and the user database:
// an environment variable set for one scope, and a child process that runs
// as a user the database does not know.
#pragma once

#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace velto::testing {

// Sets or unsets an environment variable for one scope.
class ScopedEnvVar {
public:
    ScopedEnvVar(const char* name, std::optional<std::string> value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnvVar() {
        if (m_old) {
            ::setenv(m_name, m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name);
        }
    }
    ScopedEnvVar(const ScopedEnvVar&) = delete;
    ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// A user ID the user database has no entry for.
inline std::optional<uid_t> unknown_user() {
    for (uid_t uid = 54321; uid < 54421; ++uid) {
        errno = 0;
        if (::getpwuid(uid) == nullptr && errno == 0) return uid;
    }
    return std::nullopt;
}

// What `body` returns in a child process that runs as `uid`.
inline std::string answer_as_user(uid_t uid, const std::function<std::string()>& body) {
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

}  // namespace velto::testing
