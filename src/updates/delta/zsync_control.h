// The zsync control file ("FILE.zsync", format 0.6): a few header lines,
// then one entry per block of the file with the block's rolling checksum
// and the first bytes of its MD4. It comes from the update service, which
// holds no signing key, so every field is checked before anything relies
// on it; what it claims decides only which bytes are fetched, never what
// is installed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "updates/delta/md4.h"

namespace velto::updates::delta {

// The most a control file may hold; the block table of a package at the
// size limit with the usual block sizes is a few megabytes.
inline constexpr std::size_t k_max_control_bytes = std::size_t{16} << 20;
inline constexpr std::uint32_t k_min_block_size = 256;
inline constexpr std::uint32_t k_max_block_size = std::uint32_t{1} << 20;
// Blocks of one file at most: the table, the matcher's index and its
// findings stay within a few tens of megabytes.
inline constexpr std::uint64_t k_max_blocks = std::uint64_t{1} << 20;

struct BlockSum {
    // The rolling checksum's low `rsum_bytes` bytes.
    std::uint32_t rsum = 0;
    // The MD4's first `checksum_bytes` bytes, the rest zero.
    Md4Digest checksum{};
};

struct ControlFile {
    std::uint64_t length = 0;
    std::uint32_t block_size = 0;
    // How many consecutive blocks must match before a match counts (1 or 2).
    int seq_matches = 1;
    int rsum_bytes = 4;
    int checksum_bytes = 16;
    // The file's address as written, possibly relative to the control file.
    std::optional<std::string> url;
    std::array<std::uint8_t, 20> sha1{};
    std::vector<BlockSum> blocks;

    [[nodiscard]] std::uint32_t rsum_mask() const {
        return rsum_bytes >= 4 ? 0xFFFFFFFFu : (std::uint32_t{1} << (8 * rsum_bytes)) - 1;
    }
    // Bytes of block `index` in the file: the block size, less for the last.
    [[nodiscard]] std::uint32_t block_length(std::size_t index) const;
};

// Reads a control file. The file it describes must be at most `max_length`
// bytes long. Anything malformed, out of range or inconsistent (a table
// that is not exactly one entry per block) is DeltaSource.
[[nodiscard]] Result<ControlFile> parse_control_file(std::string_view text,
                                                     std::uint64_t max_length);

}  // namespace velto::updates::delta
