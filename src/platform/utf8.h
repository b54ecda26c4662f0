// UTF-8 checks and repair, shared by the URL parser, the backend channel and
// the internal scheme.
#pragma once

#include <string>
#include <string_view>

namespace velto {

[[nodiscard]] bool is_ascii(std::string_view bytes);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Appends `bytes`, replacing each maximal ill-formed subsequence with U+FFFD,
// the way a browser decodes UTF-8.
void append_utf8_with_replacement(std::string& out, std::string_view bytes);

// `bytes` as valid UTF-8, ill-formed subsequences replaced as above.
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);

}  // namespace velto
