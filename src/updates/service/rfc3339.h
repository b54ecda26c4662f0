// RFC 3339 date-times, as release manifests give their publication time.
#pragma once

#include <string_view>

namespace velto::updates::service {

// Whether `text` is a complete RFC 3339 date-time such as
// "2024-05-01T12:30:00Z" or "2024-05-01T12:30:00.25+02:00": a real calendar
// date, "T" (or "t"), a time with optional fraction, and "Z" (or "z") or a
// numeric offset. A leap second (":60") is accepted only in a minute's last
// second, 59.
[[nodiscard]] bool is_rfc3339_date_time(std::string_view text);

}  // namespace velto::updates::service
