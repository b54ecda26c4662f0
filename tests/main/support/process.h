// A program started by a test with an environment of its own, its output
// going to files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velto::testing {

class Process {
public:
    // Starts `argv` with this process's environment changed by `changes`
    // (an empty value removes the variable). Output goes to files in `dir`.
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& changes,
            const std::filesystem::path& dir);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    [[nodiscard]] pid_t pid() const { return m_pid; }

    // Waits for the process to end (at most a minute, then kills it) and
    // returns its exit status; nothing when it did not exit normally.
    std::optional<int> wait();

    [[nodiscard]] std::string output() const;
    [[nodiscard]] std::string errors() const;

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
    std::filesystem::path m_out;
    std::filesystem::path m_err;
};

// Runs a command to its end and returns its standard output.
std::string run_command(const std::vector<std::string>& argv);

}  // namespace velto::testing
