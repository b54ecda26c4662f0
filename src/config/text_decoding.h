// Byte-level text helpers for serving built-in content.
#pragma once

#include <string>
#include <string_view>

namespace velto::config {

// Replaces every "%" followed by two hex digits with the byte they name;
// any other "%" stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view text);

}  // namespace velto::config
