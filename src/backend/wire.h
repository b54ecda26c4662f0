// What the shell writes to the backend: compact JSON lines and the stop line.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/peer_protocol.h"

namespace velto::backend {

inline constexpr std::string_view k_stop_line = peer::k_backend_stop_line;

// A status message: "configured" (the signed-updates switch), then
// "status" (a sentence for the user). Member order is kept.
[[nodiscard]] nlohmann::ordered_json status_message(bool configured, std::string sentence);

// The compact serialization followed by a line feed. Strings escape only
// the quotation mark, the reverse solidus and control characters; the
// solidus and non-ASCII characters are written as they are.
[[nodiscard]] std::string serialize_line(const nlohmann::ordered_json& value);

}  // namespace velto::backend
