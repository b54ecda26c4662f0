// The one writer of the backend's standard input. It lives on the main
// thread and never blocks there: the pipe is non-blocking, lines that do
// not fit wait in a bounded queue that the main loop flushes when the pipe
// has room, and a line that finds the queue full is dropped, which counts
// as a failed write.
#pragma once

#include <glib.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace velto::backend {

class InputWriter {
public:
    // Queued bytes beyond this are dropped whole-line; a backend that keeps
    // reading never gets near it.
    static constexpr std::size_t k_default_max_pending = 1 << 20;

    InputWriter(UniqueFd input, std::size_t max_pending = k_default_max_pending);
    ~InputWriter();
    InputWriter(const InputWriter&) = delete;
    InputWriter& operator=(const InputWriter&) = delete;

    enum class Queued { Yes, Dropped };

    // Writes what the pipe takes now and queues the rest. A line is never
    // split by another: lines go out whole and in order. Dropped when the
    // input is closed or the queue has no room for the whole line.
    Queued write_line(std::string_view line);

    // The exit: flushes the queue while the backend reads, for at most
    // `limit`, then writes `last` (when everything before it went out) and
    // closes the input. A backend that does not read gets the end of its
    // input instead. Never waits longer than `limit`.
    void finish(std::string_view last, std::chrono::milliseconds limit) noexcept;

    [[nodiscard]] bool open() const noexcept { return m_input.valid(); }
    [[nodiscard]] std::size_t pending() const noexcept { return m_pending.size() - m_offset; }

private:
    enum class Flush { Done, Blocked, Failed };
    Flush flush() noexcept;
    void watch_for_room();
    void close() noexcept;
    static gboolean on_writable(gint fd, GIOCondition condition, gpointer self) noexcept;

    UniqueFd m_input;
    const std::size_t m_max_pending;
    std::string m_pending;
    std::size_t m_offset = 0;
    guint m_watch = 0;
};

}  // namespace velto::backend
