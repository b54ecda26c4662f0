// Cuts the backend's output into lines: at each line feed, which is removed
// together with one carriage return directly before it. A last line without
// a line feed is still a line. Lines have no maximum length.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velto::backend {

class LineReader {
public:
    static constexpr std::size_t k_buffer_size = 8192;
    // Line storage up to this size is kept from one line to the next.
    static constexpr std::size_t k_kept_capacity = 64 * 1024;

    // Fills the span and returns the number of bytes read: 0 at the end of
    // the stream, negative on a read error.
    using Source = std::function<std::ptrdiff_t(std::span<char>)>;

    explicit LineReader(Source source);

    // The next line, valid until the next call. Nothing at the end of the
    // stream, on a read error and on a line that is not valid UTF-8; from
    // then on the reader stays finished.
    [[nodiscard]] std::optional<std::string_view> next_line();

    // Frees the read buffer and the line storage.
    void release() noexcept;

    // The bytes held for lines, for tests of memory use.
    [[nodiscard]] std::size_t line_capacity() const noexcept { return m_line.capacity(); }

private:
    [[nodiscard]] std::optional<std::string_view> finish(bool strip_carriage_return);

    Source m_source;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    std::string m_line;
    bool m_finished = false;
};

// A source that reads from a file descriptor, retrying interrupted reads.
[[nodiscard]] LineReader::Source fd_source(int fd);

}  // namespace velto::backend
