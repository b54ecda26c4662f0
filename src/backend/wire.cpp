#include "backend/wire.h"

namespace velto::backend {

nlohmann::ordered_json status_message(bool configured, std::string sentence) {
    nlohmann::ordered_json message = nlohmann::ordered_json::object();
    message[k_configured_member] = configured;
    message[k_status_member] = std::move(sentence);
    return message;
}

std::string serialize_line(const nlohmann::ordered_json& value) {
    // Compact, non-ASCII kept as UTF-8, and invalid UTF-8 replaced rather
    // than thrown; control characters come out as \b \t \n \f \r or as
    // \u00xx with lowercase digits.
    std::string line = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    line.push_back('\n');
    return line;
}

}  // namespace velto::backend
