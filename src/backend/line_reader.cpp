/*
 * Builds lines from fixed-size reads. next_line searches the unread part of m_buffer, from m_begin
 * to m_end, gathers a line in m_line across as many refills as it needs, and leaves the bytes
 * after the line feed for the next call. finish then checks the whole line.
 */
#include "backend/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/utf8.h"

namespace velto::backend {

LineReader::LineReader(Source source)
    : m_source(std::move(source)), m_buffer(std::make_unique<char[]>(k_buffer_size)) {}

std::optional<std::string_view> LineReader::next_line() {
    if (m_finished) return std::nullopt;
    // A huge line's storage is given back rather than kept for the rest of
    // the run; ordinary lines reuse theirs.
    if (m_line.capacity() > k_kept_capacity) {
        std::string().swap(m_line);
    } else {
        m_line.clear();
    }
    bool have_bytes = false;
    for (;;) {
        if (m_begin < m_end) {
            const char* start = m_buffer.get() + m_begin;
            const std::size_t available = m_end - m_begin;
            const auto* line_feed = static_cast<const char*>(std::memchr(start, '\n', available));
            if (line_feed != nullptr) {
                const auto length = static_cast<std::size_t>(line_feed - start);
                m_line.append(start, length);
                m_begin += length + 1;
                return finish(true);
            }
            m_line.append(start, available);
            have_bytes = true;
        }
        // Reached only with the buffer used up. If one read ends in "ab\r" and the next is "\ncd",
        // m_line already holds the "\r", so finish still removes it, and m_begin moves to 1, at
        // "cd".
        m_begin = m_end = 0;
        const std::ptrdiff_t count = m_source(std::span<char>(m_buffer.get(), k_buffer_size));
        if (count < 0) {
            // A read error ends reading; a partial line is dropped.
            m_finished = true;
            return std::nullopt;
        }
        if (count == 0) {
            m_finished = true;
            if (!have_bytes) return std::nullopt;
            // The last line had no line feed, so no carriage return is removed.
            return finish(false);
        }
        m_end = static_cast<std::size_t>(count);
    }
}

std::optional<std::string_view> LineReader::finish(bool strip_carriage_return) {
    // The check waits for the complete line because a read can end inside a multi-byte character.
    if (!is_valid_utf8(m_line)) {
        m_finished = true;
        return std::nullopt;
    }
    if (strip_carriage_return && !m_line.empty() && m_line.back() == '\r') m_line.pop_back();
    return std::string_view(m_line);
}

void LineReader::release() noexcept {
    // Being finished keeps next_line from touching the freed buffer.
    m_finished = true;
    m_buffer.reset();
    std::string().swap(m_line);
    m_begin = m_end = 0;
}

// The source holds only the number, so the caller must keep the descriptor open while it is in
// use.
LineReader::Source fd_source(int fd) {
    return [fd](std::span<char> buffer) -> std::ptrdiff_t {
        for (;;) {
            const ssize_t count = ::read(fd, buffer.data(), buffer.size());
            if (count >= 0 || errno != EINTR) return count;
        }
    };
}

}  // namespace velto::backend
