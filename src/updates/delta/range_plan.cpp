/*
 * Builds the download ranges in two passes. The first walks the blocks in file order and extends
 * the last range while missing blocks touch. The second runs only when there are too many ranges:
 * it finds the gap width up to which merging is needed and joins the ranges across those gaps.
 * Both passes keep the ranges ascending and disjoint, which the gap subtraction relies on.
 */
#include "updates/delta/range_plan.h"

#include <algorithm>

#include "updates/delta/block_match.h"

namespace velto::updates::delta {

std::vector<ByteRange> missing_ranges(const ControlFile& control,
                                      const std::vector<std::uint64_t>& found,
                                      std::size_t max_ranges) {
    std::vector<ByteRange> ranges;
    for (std::size_t block = 0; block < control.blocks.size(); ++block) {
        // `found` is indexed unchecked, so it needs an entry for each block.
        if (found[block] != k_not_found) continue;
        const std::uint64_t start = static_cast<std::uint64_t>(block) * control.block_size;
        const std::uint64_t length = control.block_length(block);
        if (!ranges.empty() && ranges.back().start + ranges.back().length == start) {
            ranges.back().length += length;
        } else {
            ranges.push_back({start, length});
        }
    }
    // A limit of 0 means no limit. Past this line there are at least two ranges, so the
    // subtractions of 1 below cannot wrap.
    if (ranges.size() <= max_ranges || max_ranges == 0) return ranges;

    // Bridges the smallest gaps: the fewest bytes fetched twice over.
    std::vector<std::uint64_t> gaps;
    gaps.reserve(ranges.size() - 1);
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        gaps.push_back(ranges[i].start - (ranges[i - 1].start + ranges[i - 1].length));
    }
    // nth_element reorders its input, while `gaps` must stay aligned with `ranges`.
    std::vector<std::uint64_t> sorted = gaps;
    // Each bridged gap removes one range. Five ranges with a limit of 3 and gaps of 256, 512, 512
    // and 512 need two bridges: `widest` is 512, `narrower` 1 and `equal_left` 1, so only the
    // first 512 gap is bridged.
    const std::size_t bridged = ranges.size() - max_ranges;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(bridged - 1),
                     sorted.end());
    const std::uint64_t widest = sorted[bridged - 1];
    // Gaps of exactly the widest bridged size are bridged only as often as
    // the count allows.
    std::size_t narrower = 0;
    for (const std::uint64_t gap : gaps) narrower += gap < widest ? 1 : 0;
    std::size_t equal_left = bridged - narrower;

    std::vector<ByteRange> joined{ranges.front()};
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        const std::uint64_t gap = gaps[i - 1];
        bool bridge = gap < widest;
        if (!bridge && gap == widest && equal_left > 0) {
            bridge = true;
            --equal_left;
        }
        if (bridge) {
            joined.back().length = ranges[i].start + ranges[i].length - joined.back().start;
        } else {
            joined.push_back(ranges[i]);
        }
    }
    return joined;
}

}  // namespace velto::updates::delta
