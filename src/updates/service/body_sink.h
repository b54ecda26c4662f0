// Where the body of a response goes while it arrives.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velto::updates::service {

class BodySink {
public:
    virtual ~BodySink() = default;
    // Takes the next piece of the body; false stops the transfer (the body
    // grew too large or could not be stored).
    [[nodiscard]] virtual bool append(std::string_view bytes) noexcept = 0;
    // Why the last append refused: the error the transfer ends with.
    [[nodiscard]] virtual Error refusal() const = 0;
};

// Collects a body of at most `limit` bytes in memory.
class TextSink final : public BodySink {
public:
    explicit TextSink(std::size_t limit) : m_limit(limit) {}
    [[nodiscard]] bool append(std::string_view bytes) noexcept override;
    // TooLarge, also when memory ran out.
    [[nodiscard]] Error refusal() const override;
    [[nodiscard]] const std::string& text() const { return m_text; }

private:
    std::size_t m_limit;
    std::string m_text;
    bool m_out_of_memory = false;
};

}  // namespace velto::updates::service
