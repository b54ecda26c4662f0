// The Content-Range reader on hostile header values. Beyond not crashing,
// every range it accepts must be one a resumed download can trust: ordered,
// inside its total, and written back the same way it reads again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updates/service/content_range.h"

namespace {

using velto::updates::service::parse_content_range;

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto range = parse_content_range(text);
    if (!range) return 0;
    if (range->first > range->last) fail("first after last", text);
    if (range->total && range->last >= *range->total) fail("last beyond total", text);
    const std::string written = "bytes " + std::to_string(range->first) + "-" +
                                std::to_string(range->last) + "/" +
                                (range->total ? std::to_string(*range->total) : "*");
    const auto again = parse_content_range(written);
    if (!again || again->first != range->first || again->last != range->last ||
        again->total != range->total) {
        fail("does not read back", text);
    }
    return 0;
}
