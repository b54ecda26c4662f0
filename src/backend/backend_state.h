// `Backend`: the record of the running Studio backend. It lives on the main
// thread and owns everything the supervisor keeps: the process,
// the one writer of its input, the recorded origin (shared with the
// navigation hook, which also runs on the main thread), the ready state,
// the start-up watchdog and the update requests waiting for an answer.
// Other threads reach it only by posting to the main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "backend/backend_origin.h"
#include "backend/input_writer.h"
#include "backend/reader_mailbox.h"
#include "platform/main_loop_poster.h"
#include "platform/task_runtime.h"
#include "platform/window_port.h"

namespace velto::backend {

inline constexpr std::chrono::milliseconds k_start_deadline = std::chrono::seconds(30);

struct BackendOptions {
    // How long after the launch the backend may take to announce itself
    // before the slow-start notice shows.
    std::chrono::milliseconds watchdog_delay = k_start_deadline;
    // Bytes waiting for a backend that does not read; more are dropped.
    std::size_t max_pending_input = InputWriter::k_default_max_pending;
    // How long the exit may wait for a backend that does not read.
    std::chrono::milliseconds exit_flush_limit = std::chrono::seconds(1);
};

// One update run with the install flag off, off the main thread; gives the
// sentence for the user.
using UpdateRun = std::function<std::string()>;

// What the supervisor needs of updates: whether signed updates are switched
// on, which every status message reports as "configured", and the run to
// start when the backend asks for a check. The shell's assembly provides
// both; the supervisor knows nothing else of updates.
struct UpdateRequests {
    bool configured = false;
    UpdateRun run;
};

class Backend final : public std::enable_shared_from_this<Backend> {
public:
    // `main` is the poster to the main loop, where the record lives.
    [[nodiscard]] static std::shared_ptr<Backend> create(
        WindowHandle window, SharedBackendOrigin origin, UpdateRequests updates,
        TaskRuntime& runtime, SharedMainLoopPoster main, BackendOptions options = {});
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // Any thread: runs `task` with this record on the main thread, unless
    // the record is gone or the supervisor has stopped by then. Never
    // waits. False when the main loop takes no more posts.
    bool post(std::function<void(Backend&)> task);

    // The rest is for the main thread only.

    // Starts the backend with "--data" and the data directory. When it
    // cannot start, the window shows the launch-failure notice and nothing
    // else happens; otherwise the output reader and the watchdog start.
    // Only the first call launches.
    void launch(const std::filesystem::path& program, const std::filesystem::path& data_dir,
                std::string start_status);

    // Writes the value's compact serialization and a line feed to the
    // backend. Does nothing without a running backend; a failed write,
    // including one dropped because the backend does not read, is ignored.
    void send(const nlohmann::ordered_json& value);

    // The exit: writes the stop line after whatever is still queued, closes
    // the backend's input and lets the process go without waiting for it
    // or signalling it. Bounded by `exit_flush_limit`. Later calls, and
    // every send after it, do nothing.
    void stop() noexcept;

    [[nodiscard]] bool ready() const noexcept { return m_ready; }
    [[nodiscard]] std::optional<pid_t> pid() const noexcept { return m_pid; }
    [[nodiscard]] std::size_t pending_input() const noexcept;

private:
    Backend(WindowHandle window, SharedBackendOrigin origin, UpdateRequests updates,
            TaskRuntime& runtime, SharedMainLoopPoster main, BackendOptions options);

    void deliver(ReaderBatch batch);
    void accept_ready(AcceptedReadyUrl url, std::uint64_t messages);
    void send_repeated(const nlohmann::ordered_json& value, std::uint64_t times);
    void request_updates(std::uint64_t count);
    void start_update_run();
    void finish_update_run(std::uint64_t answers, std::string sentence);
    void start_watchdog();
    void watch_child();
    static gboolean on_watchdog(gpointer self) noexcept;
    static void on_child_exited(GPid pid, gint status, gpointer self) noexcept;

    const SharedMainLoopPoster m_main;
    const WindowHandle m_window;
    const SharedBackendOrigin m_origin;
    const UpdateRequests m_updates;
    TaskRuntime& m_runtime;
    const BackendOptions m_options;

    bool m_launched = false;
    bool m_stopped = false;
    bool m_ready = false;
    std::optional<pid_t> m_pid;
    std::unique_ptr<InputWriter> m_input;
    std::string m_start_status;
    guint m_watchdog = 0;
    guint m_child_watch = 0;
    // Requests that came while a run was going wait for the next run; one
    // run answers all of them, each with a status message of its own.
    std::uint64_t m_waiting_requests = 0;
    bool m_update_running = false;
};

}  // namespace velto::backend
