/*
 * Sends lines into a non-blocking pipe. Unsent bytes sit in m_pending from m_offset on; write_line
 * appends and flushes at once, and when the pipe is full a GLib watch calls flush again from the
 * main loop. finish takes over from the watch once that loop has ended. A failed write, finish and
 * the destructor all end in close.
 */
#include "backend/input_writer.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/log.h"

namespace velto::backend {

InputWriter::InputWriter(UniqueFd input, std::size_t max_pending)
    : m_input(std::move(input)), m_max_pending(max_pending) {
    if (!m_input.valid()) return;
    const int flags = ::fcntl(m_input.get(), F_GETFL);
    if (flags < 0 || ::fcntl(m_input.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        // A blocking pipe could freeze the main thread; better no input.
        log::warning(log::k_backend, std::string("cannot make the backend's input non-blocking: ") +
                                         std::strerror(errno));
        m_input.reset();
    }
}

InputWriter::~InputWriter() {
    close();
}

InputWriter::Queued InputWriter::write_line(std::string_view line) {
    if (!m_input.valid()) return Queued::Dropped;
    // Taking the smaller of the two keeps the unsigned subtraction from wrapping. With a limit of
    // 1,048,576 and 1,048,000 bytes pending, a line of 576 bytes fits and one of 577 is dropped
    // whole.
    if (line.size() > m_max_pending - std::min(m_max_pending, pending())) {
        log::debug(log::k_backend, "the backend is not reading its input; a message was dropped");
        return Queued::Dropped;
    }
    if (m_offset == m_pending.size()) {
        m_pending.clear();
        m_offset = 0;
    } else if (m_offset > m_pending.size() / 2) {
        // Sent bytes are cut off only once they outweigh the rest, so little is moved: at size 100
        // and offset 60, 40 bytes shift to the front.
        m_pending.erase(0, m_offset);
        m_offset = 0;
    }
    m_pending.append(line);
    switch (flush()) {
        case Flush::Done:
            break;
        case Flush::Blocked:
            watch_for_room();
            break;
        case Flush::Failed:
            close();
            break;
    }
    // Yes means accepted, not delivered: it is also the answer when the flush failed and close
    // discarded the line.
    return Queued::Yes;
}

InputWriter::Flush InputWriter::flush() noexcept {
    while (m_offset < m_pending.size()) {
        const ssize_t written =
            ::write(m_input.get(), m_pending.data() + m_offset, m_pending.size() - m_offset);
        if (written >= 0) {
            m_offset += static_cast<std::size_t>(written);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Flush::Blocked;
        // Usually a broken pipe: the backend has gone. Writing to it is best
        // effort, so the rest is dropped with it.
        log::debug(log::k_backend,
                   std::string("writing to the backend failed: ") + std::strerror(errno));
        return Flush::Failed;
    }
    m_pending.clear();
    m_offset = 0;
    return Flush::Done;
}

void InputWriter::watch_for_room() {
    // One watch serves the whole queue; a second one's id would overwrite the first, which could
    // then no longer be removed.
    if (m_watch != 0) return;
    m_watch =
        g_unix_fd_add(m_input.get(), static_cast<GIOCondition>(G_IO_OUT | G_IO_ERR | G_IO_HUP),
                      &InputWriter::on_writable, this);
}

gboolean InputWriter::on_writable(gint, GIOCondition, gpointer self) noexcept {
    auto* writer = static_cast<InputWriter*>(self);
    switch (writer->flush()) {
        case Flush::Blocked:
            return G_SOURCE_CONTINUE;
        case Flush::Done:
            writer->m_watch = 0;
            return G_SOURCE_REMOVE;
        case Flush::Failed:
            // Returning G_SOURCE_REMOVE destroys this source, so the id is cleared first to keep
            // close from removing it too.
            writer->m_watch = 0;
            writer->close();
            return G_SOURCE_REMOVE;
    }
    return G_SOURCE_REMOVE;
}

void InputWriter::finish(std::string_view last, std::chrono::milliseconds limit) noexcept {
    if (!m_input.valid()) return;
    if (m_watch != 0) {
        g_source_remove(m_watch);
        m_watch = 0;
    }
    try {
        m_pending.append(last);
    } catch (...) {
        log::debug(log::k_backend, "no memory for the last line to the backend");
    }
    // The main loop has ended, so the remaining bytes are pushed out here,
    // waiting for room no longer than the limit in all.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const Flush state = flush();
        if (state != Flush::Blocked) break;
        // Rounded down, so less than one millisecond left counts as time up.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            log::debug(log::k_backend, "the backend did not read its last lines in time");
            break;
        }
        // An error on the pipe also wakes poll, and the next flush then meets it.
        pollfd room{m_input.get(), POLLOUT, 0};
        (void)::poll(&room, 1, static_cast<int>(left.count()));
    }
    close();
}

void InputWriter::close() noexcept {
    // The watch goes before the descriptor, or the main loop could poll a number that is closed or
    // already reused.
    if (m_watch != 0) {
        g_source_remove(m_watch);
        m_watch = 0;
    }
    m_input.reset();
    std::string().swap(m_pending);
    m_offset = 0;
}

}  // namespace velto::backend
