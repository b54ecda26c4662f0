// Logging through GLib's structured log, one domain per module. The shell
// writes no log file of its own: GLib's writer decides where messages go
// (the journal or standard error), and debug messages appear only when
// G_MESSAGES_DEBUG names their domain.
#pragma once

#include <string_view>

namespace velto::log {

// The modules' domains.
inline constexpr const char* k_main = "velto-main";
inline constexpr const char* k_backend = "velto-backend";
inline constexpr const char* k_updates = "velto-updates";
inline constexpr const char* k_config = "velto-config";
inline constexpr const char* k_platform = "velto-platform";

// For failures that are dropped by design (best-effort writes, notices,
// launcher starts): visible when someone looks, silent otherwise.
void debug(const char* domain, std::string_view message) noexcept;
void info(const char* domain, std::string_view message) noexcept;
// For failures the program recovers from but should not have met.
void warning(const char* domain, std::string_view message) noexcept;

}  // namespace velto::log
