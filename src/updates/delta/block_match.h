// Finds the blocks of a new file that an old one (the seed) already holds,
// as a control file describes them: a rolling checksum over every offset of
// the seed, confirmed by the block's MD4. The seed is fed in pieces, so it
// is never held whole; the memory is the block table's and two blocks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "updates/delta/zsync_control.h"

namespace velto::updates::delta {

inline constexpr std::uint64_t k_not_found = ~std::uint64_t{0};

class BlockMatcher {
public:
    explicit BlockMatcher(const ControlFile& control);

    // The next bytes of the seed.
    void feed(std::span<const std::uint8_t> bytes);
    // The seed has ended: the last offsets are looked at too.
    void finish();

    // For each block of the new file, the offset in the seed where it was
    // found, or k_not_found. Blocks found more than once keep the first.
    [[nodiscard]] const std::vector<std::uint64_t>& found() const { return m_found; }

private:
    void scan(bool final);
    [[nodiscard]] bool matches(std::size_t block, std::size_t at) const;
    [[nodiscard]] std::uint32_t masked(std::uint32_t a, std::uint32_t b) const;

    const ControlFile& m_control;
    // Blocks by their rolling checksum, sorted, and a bitmap of the checksums
    // present that rules out most offsets without a search.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_by_rsum;
    std::vector<std::uint64_t> m_present;
    std::vector<std::uint64_t> m_found;
    // Seed bytes not yet passed by the window, and the seed offset of the first.
    std::vector<std::uint8_t> m_window;
    std::size_t m_start = 0;
    std::uint64_t m_offset = 0;
    // The rolling checksum of the window at m_start, when it is current.
    bool m_rolling = false;
    std::uint32_t m_a = 0;
    std::uint32_t m_b = 0;
};

}  // namespace velto::updates::delta
