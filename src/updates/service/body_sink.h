// Where the body of a response goes while it arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace velto::updates::service {

// What the final response said about its body before the body arrives.
// The texts are the header values as sent, without surrounding blanks,
// empty when the header was missing.
struct ResponseHead {
    long status = 0;
    std::optional<std::uint64_t> content_length;
    std::string content_range;
    std::string etag;
    std::string last_modified;
};

class BodySink {
public:
    virtual ~BodySink() = default;
    // Called once, before the first piece of a successful response's body
    // (or at its end when the body is empty); false stops the transfer with
    // the refusal.
    [[nodiscard]] virtual bool begin(const ResponseHead&) noexcept { return true; }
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
