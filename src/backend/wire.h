// What the shell writes to the backend: compact JSON lines and the stop line.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velto::backend {

inline constexpr std::string_view k_stop_line = "stop\n";

// A status message: "configured" (the signed-updates switch), then
// "status" (a sentence for the user). Member order is kept.
[[nodiscard]] nlohmann::ordered_json status_message(bool configured, std::string sentence);

// The compact serialization followed by a line feed. Strings escape only
// the quotation mark, the reverse solidus and control characters; the
// solidus and non-ASCII characters are written as they are.
[[nodiscard]] std::string serialize_line(const nlohmann::ordered_json& value);

}  // namespace velto::backend
