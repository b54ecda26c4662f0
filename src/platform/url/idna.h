// Domain to ASCII: UTS #46 processing with the URL Standard's flags.
#pragma once

#include <string>
#include <string_view>

namespace velto::url::detail {

// Appends the ASCII form of `domain` (UTF-8) to `out`. Returns false when the
// domain is not valid, including when the result is empty or contains a
// forbidden domain code point.
[[nodiscard]] bool domain_to_ascii(std::string_view domain, std::string& out);

}  // namespace velto::url::detail
