// The Content-Range header of a partial response, as the service sends it
// when a download resumes: "bytes FIRST-LAST/TOTAL", TOTAL possibly "*".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velto::updates::service {

struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    // Absent when the service wrote "*".
    std::optional<std::uint64_t> total;
};

// The range a header value names, or nothing when it is not one well-formed
// satisfied byte range: digits only, no overflow, FIRST <= LAST, and LAST
// below TOTAL when TOTAL is given. Spaces and tabs around the value are
// allowed; any other byte is not.
[[nodiscard]] std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace velto::updates::service
