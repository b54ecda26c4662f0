/*
 * Runs a child whose standard output and error go to two files, then collects it by polling. The
 * constructor merges the environment and spawns, wait() reaps the child and records that, and the
 * destructor kills and reaps one that was never waited for. With files instead of pipes, the child
 * cannot stall on a full pipe and its output can be read while it runs. run_command stands apart:
 * it blocks until the command ends and captures its output in memory.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <glib.h>

extern char** environ;

namespace velto::testing {

namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream input(path);
    std::ostringstream text;
    text << input.rdbuf();
    return text.str();
}

// The result borrows from `strings`, which must outlive it unchanged, and ends with the null that
// exec-style calls require.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (auto& text : strings) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& changes,
                 const std::filesystem::path& dir)
    : m_out(dir / "stdout"), m_err(dir / "stderr") {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        // Splits at the first equals sign, so A=b=c becomes name A with value b=c.
        if (equals != nullptr)
            environment[std::string(*entry, static_cast<std::size_t>(equals - *entry))] =
                equals + 1;
    }
    for (const auto& [name, value] : changes) {
        if (value.empty()) {
            environment.erase(name);
        } else {
            environment[name] = value;
        }
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : environment) env_strings.push_back(name + "=" + value);
    std::vector<std::string> args = argv;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The files are opened in the child as part of the spawn, so `dir` must already exist.
    posix_spawn_file_actions_addopen(&actions, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    auto arg_pointers = pointers(args);
    auto env_pointers = pointers(env_strings);
    // No PATH search takes place: the first argument must be present and be a path to the program.
    if (posix_spawn(&m_pid, args.front().c_str(), &actions, nullptr, arg_pointers.data(),
                    env_pointers.data()) != 0) {
        // Keeps the destructor from signalling anything and makes wait() return nothing.
        m_pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
    if (m_pid > 0 && !m_reaped) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
}

std::optional<int> Process::wait() {
    if (m_pid <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        // A child killed here did not exit normally, so a timeout also ends in an empty result.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_reaped = true;
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

std::string Process::output() const {
    return read_file(m_out);
}
std::string Process::errors() const {
    return read_file(m_err);
}

std::string run_command(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    auto arg_pointers = pointers(args);
    g_autofree char* out = nullptr;
    // The exit status is not collected: a command that fails after starting still returns what it
    // printed.
    if (!g_spawn_sync(nullptr, arg_pointers.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                      &out, nullptr, nullptr, nullptr)) {
        return "";
    }
    return out != nullptr ? out : "";
}

}  // namespace velto::testing
