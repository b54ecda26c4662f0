#include "platform/log.h"

#include <glib.h>

namespace velto::log {
namespace {

void write(const char* domain, GLogLevelFlags level, std::string_view message) noexcept {
    // g_log_structured_array takes the message with its length, so the text
    // need not be NUL-terminated and may hold any bytes.
    const GLogField fields[] = {
        {"GLIB_DOMAIN", domain, -1},
        {"MESSAGE", message.data(), static_cast<gssize>(message.size())},
        {"PRIORITY",
         level == G_LOG_LEVEL_DEBUG  ? "7"
         : level == G_LOG_LEVEL_INFO ? "6"
                                     : "4",
         -1},
    };
    g_log_structured_array(level, fields, G_N_ELEMENTS(fields));
}

}  // namespace

void debug(const char* domain, std::string_view message) noexcept {
    write(domain, G_LOG_LEVEL_DEBUG, message);
}

void info(const char* domain, std::string_view message) noexcept {
    write(domain, G_LOG_LEVEL_INFO, message);
}

void warning(const char* domain, std::string_view message) noexcept {
    write(domain, G_LOG_LEVEL_WARNING, message);
}

}  // namespace velto::log
