// Status codes as text for error messages.
#pragma once

#include <string>

namespace velto::updates::service {

// "404 Not Found": the code and its standard reason phrase, or the code
// alone when it has none. The server's own phrase is not used: HTTP/2 has
// none, and a hostile server could put anything there.
[[nodiscard]] std::string status_text(long status);

}  // namespace velto::updates::service
