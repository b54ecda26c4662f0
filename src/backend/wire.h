// What the shell writes to the backend: compact JSON lines and the stop line.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velto::backend {

// The backend's lines, fixed by the Studio backend: the members the shell
// reads, the one action it answers, the members of its answer, and the
// line that tells it to stop.
inline constexpr std::string_view k_ready_member = "ready";
inline constexpr std::string_view k_action_member = "action";
inline constexpr std::string_view k_check_update_action = "check_update";
inline constexpr const char* k_configured_member = "configured";
inline constexpr const char* k_status_member = "status";
inline constexpr std::string_view k_stop_line = "stop\n";

// A status message: "configured" (the signed-updates switch), then
// "status" (a sentence for the user). Member order is kept.
[[nodiscard]] nlohmann::ordered_json status_message(bool configured, std::string sentence);

// The compact serialization followed by a line feed. Strings escape only
// the quotation mark, the reverse solidus and control characters; the
// solidus and non-ASCII characters are written as they are.
[[nodiscard]] std::string serialize_line(const nlohmann::ordered_json& value);

}  // namespace velto::backend
