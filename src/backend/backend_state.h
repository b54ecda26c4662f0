// The supervisor's shared state: `Backend`, the shell-wide record of the
// running Studio backend, and the backend ready flag.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "backend/unique_fd.h"
#include "platform/app_handle.h"
#include "platform/result.h"

namespace velto::backend {

// Identifies the backend process and owns the write end of its standard
// input. The read end of its output belongs to the output reader.
class ChildProcess {
public:
    ChildProcess(pid_t pid, UniqueFd input) : m_pid(pid), m_input(std::move(input)) {}

    [[nodiscard]] pid_t pid() const noexcept { return m_pid; }
    [[nodiscard]] bool input_open() const noexcept { return m_input.valid(); }

    // Writes all of `bytes`, continuing after partial writes. Blocks while
    // the pipe is full.
    [[nodiscard]] Result<void> write_input(std::string_view bytes);
    void close_input() noexcept { m_input.reset(); }

private:
    pid_t m_pid;
    UniqueFd m_input;
};

// Registered once by set-up and looked up by type. The mutex guards the
// child slot and serializes every write to the backend's input.
struct Backend {
    std::mutex mutex;
    std::optional<ChildProcess> child;
};

// False until the shell has asked the window to show the backend's URL;
// never goes back. Stores are sequentially consistent.
using ReadyFlag = std::atomic<bool>;
using SharedReadyFlag = std::shared_ptr<ReadyFlag>;

// Registers `Backend` with an empty slot. A second call keeps the first
// record.
void register_backend(const AppHandle& app);

}  // namespace velto::backend
