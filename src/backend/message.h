// Parsing one line of the backend's output into a message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velto::backend {

// Nesting deeper than this makes a line invalid.
inline constexpr std::size_t k_max_nesting = 128;

enum class MessageKind {
    Ignored,      // not one JSON object, or no member the shell acts on
    Ready,        // "ready" holds a string: the URL the backend serves
    CheckUpdate,  // no string "ready", and "action" is exactly "check_update"
};

struct Message {
    MessageKind kind = MessageKind::Ignored;
    std::string ready_url;  // for Ready only, not yet checked
};

// `line` must be valid UTF-8 and one complete JSON text, with only
// whitespace around the value. "ready" is examined before "action": when
// "ready" holds a string, "action" is not looked at.
[[nodiscard]] Message parse_message(std::string_view line) noexcept;

}  // namespace velto::backend
