// The zsync control file reader, and for a control file that reads, the
// block matcher over a seed made from the same input and the range plan.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updates/delta/block_match.h"
#include "updates/delta/range_plan.h"
#include "updates/delta/zsync_control.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velto::updates::delta;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto control = parse_control_file(text, std::uint64_t{1} << 24);
    if (!control) return 0;
    BlockMatcher matcher(*control);
    // The input itself, fed several times in uneven pieces, is a seed that
    // holds some of the blocks a small control file describes.
    for (int round = 0; round < 4; ++round) {
        for (std::size_t at = 0; at < size; at += 1000 + static_cast<std::size_t>(round)) {
            const std::size_t piece = std::min<std::size_t>(1000 + round, size - at);
            matcher.feed({data + at, piece});
        }
    }
    matcher.finish();
    const auto& found = matcher.found();
    if (found.size() != control->blocks.size()) __builtin_trap();
    for (const std::uint64_t offset : found) {
        if (offset != k_not_found && offset + control->block_size > 4 * size) __builtin_trap();
    }
    const auto ranges = missing_ranges(*control, found, 4);
    if (ranges.size() > 4) __builtin_trap();
    for (const ByteRange& range : ranges) {
        if (range.length == 0 || range.start + range.length > control->length) __builtin_trap();
    }
    return 0;
}
