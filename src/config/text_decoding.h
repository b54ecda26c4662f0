// Byte-level text helpers for serving built-in content.
#pragma once

#include <string>
#include <string_view>

namespace velto::config {

// Replaces every "%" followed by two hex digits with the byte they name;
// any other "%" stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view text);

// Returns `bytes` as valid UTF-8: every maximal ill-formed subsequence
// becomes U+FFFD, the way a UTF-8 decoder with replacement reads it.
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);

}  // namespace velto::config
