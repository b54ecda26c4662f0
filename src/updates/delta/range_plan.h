// Which byte ranges of the new file a delta download asks for: the blocks
// the seed does not hold, neighbours joined into one range, and near ones
// joined as well until at most `max_ranges` remain, so that a file changed
// all over costs a bounded number of requests rather than one per block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "updates/delta/zsync_control.h"

namespace velto::updates::delta {

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// `found` holds one seed offset (or k_not_found) per block of `control`.
[[nodiscard]] std::vector<ByteRange> missing_ranges(const ControlFile& control,
                                                    const std::vector<std::uint64_t>& found,
                                                    std::size_t max_ranges);

}  // namespace velto::updates::delta
