// The content type of served built-in content.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velto::config {

// The type that the leading bytes unambiguously announce (an HTML document,
// a PNG image, ...), or nothing.
[[nodiscard]] std::optional<std::string> sniff_content_type(std::span<const std::uint8_t> bytes);

// The type conventionally named by the file extension of `path`, or nothing.
[[nodiscard]] std::optional<std::string> content_type_for_extension(std::string_view path);

}  // namespace velto::config
