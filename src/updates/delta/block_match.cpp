#include "updates/delta/block_match.h"

#include <algorithm>

namespace velto::updates::delta {
namespace {

// Seed bytes already passed are dropped once this many have gathered.
constexpr std::size_t k_compact_bytes = std::size_t{1} << 20;
constexpr std::uint32_t k_bitmap_bits = std::uint32_t{1} << 20;

struct Rsum {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
};

Rsum rsum_of(const std::uint8_t* bytes, std::uint32_t length) {
    Rsum sum;
    for (std::uint32_t i = 0; i < length; ++i) {
        sum.a += bytes[i];
        sum.b += (length - i) * bytes[i];
    }
    return sum;
}

}  // namespace

BlockMatcher::BlockMatcher(const ControlFile& control)
    : m_control(control), m_found(control.blocks.size(), k_not_found) {
    m_by_rsum.reserve(control.blocks.size());
    m_present.assign(k_bitmap_bits / 64, 0);
    for (std::size_t i = 0; i < control.blocks.size(); ++i) {
        // The last block is zero-padded in the table; a seed never holds
        // the padding, so only whole blocks are looked for.
        if (control.block_length(i) != control.block_size) continue;
        const std::uint32_t rsum = control.blocks[i].rsum;
        m_by_rsum.emplace_back(rsum, static_cast<std::uint32_t>(i));
        const std::uint32_t bit = rsum % k_bitmap_bits;
        m_present[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    std::sort(m_by_rsum.begin(), m_by_rsum.end());
}

std::uint32_t BlockMatcher::masked(std::uint32_t a, std::uint32_t b) const {
    return ((a & 0xFFFFu) << 16 | (b & 0xFFFFu)) & m_control.rsum_mask();
}

void BlockMatcher::feed(std::span<const std::uint8_t> bytes) {
    if (m_by_rsum.empty()) return;
    if (m_start >= k_compact_bytes) {
        m_window.erase(m_window.begin(), m_window.begin() + static_cast<std::ptrdiff_t>(m_start));
        m_offset += m_start;
        m_start = 0;
    }
    m_window.insert(m_window.end(), bytes.begin(), bytes.end());
    scan(false);
}

void BlockMatcher::finish() {
    if (!m_by_rsum.empty()) scan(true);
}

bool BlockMatcher::matches(std::size_t block, std::size_t at) const {
    const std::uint32_t size = m_control.block_size;
    const auto strong = [&](std::size_t index, std::size_t where) {
        const Md4Digest digest = md4({m_window.data() + where, size});
        return std::equal(digest.begin(), digest.begin() + m_control.checksum_bytes,
                          m_control.blocks[index].checksum.begin());
    };
    if (!strong(block, at)) return false;
    // With short checksums one block alone may match by chance; the format
    // then asks for the next block to match right after it as well.
    const std::size_t next = block + 1;
    if (m_control.seq_matches < 2 || next >= m_control.blocks.size() ||
        m_control.block_length(next) != size) {
        return true;
    }
    if (block > 0 && at >= size && m_found[block - 1] == m_offset + at - size) return true;
    if (m_window.size() - at < std::size_t{2} * size) return false;
    const Rsum following = rsum_of(m_window.data() + at + size, size);
    return masked(following.a, following.b) == m_control.blocks[next].rsum &&
           strong(next, at + size);
}

void BlockMatcher::scan(bool final) {
    const std::uint32_t size = m_control.block_size;
    // Two blocks of look-ahead when a match needs its successor, and one
    // byte more to roll on; at the end of the seed, whatever is left.
    const std::size_t ahead = m_control.seq_matches < 2 ? size : std::size_t{2} * size;
    for (;;) {
        const std::size_t left = m_window.size() - m_start;
        if (left < size || (!final && left <= ahead)) break;
        const std::uint8_t* window = m_window.data() + m_start;
        if (!m_rolling) {
            const Rsum sum = rsum_of(window, size);
            m_a = sum.a;
            m_b = sum.b;
            m_rolling = true;
        }
        const std::uint32_t key = masked(m_a, m_b);
        bool hit = false;
        if (m_present[(key % k_bitmap_bits) / 64] >> (key % 64) & 1) {
            auto candidate = std::lower_bound(m_by_rsum.begin(), m_by_rsum.end(),
                                              std::make_pair(key, std::uint32_t{0}));
            for (; candidate != m_by_rsum.end() && candidate->first == key; ++candidate) {
                const std::size_t block = candidate->second;
                if (m_found[block] == k_not_found && matches(block, m_start)) {
                    m_found[block] = m_offset + m_start;
                    hit = true;
                }
            }
        }
        if (hit) {
            m_start += size;
            m_rolling = false;
            continue;
        }
        if (left == size) break;
        const std::uint8_t out = window[0];
        const std::uint8_t in = window[size];
        m_a = m_a - out + in;
        m_b = m_b - size * out + m_a;
        ++m_start;
    }
}

}  // namespace velto::updates::delta
