// Helpers for the supervisor's tests: a window that records what it is
// asked to do, temporary directories, and small scripted backends that run
// as real child processes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_port.h"
#include "support/temp_dir.h"

namespace velto::test {

using namespace std::chrono_literals;

// Generous bounds for things that happen promptly; they only keep a broken
// build from hanging.
inline constexpr std::chrono::seconds k_patience{30};

// Records scripts and navigations. Accepts every request unless told to
// refuse navigations.
class RecordingWindow final : public WindowPort {
public:
    enum class Navigation { Accept, Refuse };
    explicit RecordingWindow(Navigation navigation = Navigation::Accept)
        : m_navigation(navigation) {}

    bool evaluate_script(std::string script) override;
    bool navigate(std::string url) override;
    bool request_focus() override { return true; }
    // Recorded like a script: the tests check which notice was shown.
    bool end_on_script(std::string script) override { return evaluate_script(std::move(script)); }

    [[nodiscard]] std::vector<std::string> scripts() const;
    [[nodiscard]] std::vector<std::string> navigations() const;
    // Waits until `script` has been evaluated; false after `k_patience`.
    [[nodiscard]] bool wait_for_script(std::string_view script) const;

private:
    const Navigation m_navigation;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_scripts;
    std::vector<std::string> m_navigations;
};

// A fresh directory whose path contains a space, as installed resource
// directories do.
class TempDir : public velto::testing::TempDir {
public:
    TempDir() : velto::testing::TempDir("velto backend") {}
};

[[nodiscard]] std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The supervisor lives on the thread that runs the default main context;
// in these tests that is the test's own thread, which runs it while it
// waits.
void pump_main_context();

// Runs the default main context until `done` holds; false after
// `k_patience`.
[[nodiscard]] bool wait_until(const std::function<bool()>& done);

// Runs the default main context for `duration`.
void pump_for(std::chrono::milliseconds duration);

// A backend written as a shell script into `dir`/python/velto-studio. It
// records its arguments (each followed by NUL), the targets of its
// standard streams, its signal state,
// environment mark and working directory, writes `output` to its standard
// output, closes it unless told to keep it open, then records everything on
// its standard input until that ends and marks that it has finished.
class ScriptedBackend {
public:
    enum class Output { Close, KeepOpen };
    ScriptedBackend(const std::filesystem::path& dir, std::string_view output,
                    Output after_output = Output::Close);

    [[nodiscard]] const std::filesystem::path& resource_dir() const { return m_dir; }
    [[nodiscard]] const std::filesystem::path& program() const { return m_program; }
    [[nodiscard]] std::string received() const { return read_file(m_dir / "received"); }
    [[nodiscard]] std::string arguments() const { return read_file(m_dir / "args"); }
    [[nodiscard]] std::string streams() const { return read_file(m_dir / "streams"); }
    [[nodiscard]] std::string signal_state() const { return read_file(m_dir / "signals"); }
    [[nodiscard]] std::string environment_mark() const { return read_file(m_dir / "mark"); }
    [[nodiscard]] std::string working_dir() const { return read_file(m_dir / "cwd"); }
    [[nodiscard]] bool started() const;
    [[nodiscard]] bool finished() const;

private:
    std::filesystem::path m_dir;
    std::filesystem::path m_program;
};

// The number of complete lines in `text`.
[[nodiscard]] std::size_t count_lines(std::string_view text);

// Whether process `pid` still exists, zombies included.
[[nodiscard]] bool process_exists(int pid);

// One HTTP/1.0 exchange with 127.0.0.1:`port`; the whole response, or
// nothing when the connection failed.
[[nodiscard]] std::optional<std::string> http_exchange(int port, std::string_view request);

}  // namespace velto::test
