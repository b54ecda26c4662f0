// Where the parts of a SquashFS image lie: its superblock and the indexes of
// its tables, checked against each other and against the file before
// libsquashfuse, which trusts all of them, reads anything.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/result.h"

namespace velto::appimage {

inline constexpr std::uint64_t k_superblock_size = 96;
inline constexpr std::uint32_t k_metadata_block_size = 8192;

// Positions count from the start of the image. Every table lies inside the
// image, after the one before it: the data blocks, the inode table, the
// directory table, then the others.
struct ImageLayout {
    std::uint64_t bytes_used = 0;
    std::uint32_t block_size = 0;
    std::uint32_t fragment_count = 0;
    std::uint16_t id_count = 0;
    std::uint64_t root_inode = 0;
    // The data blocks and fragments end where the inode table starts.
    std::uint64_t inode_table_start = 0;
    std::uint64_t directory_table_start = 0;
    // Where the first metadata block of a later table starts.
    std::uint64_t directory_table_end = 0;
    // The metadata blocks of the owner and group table and of the fragment
    // table, as their indexes give them.
    std::vector<std::uint64_t> id_blocks;
    std::vector<std::uint64_t> fragment_blocks;
};

// Reads and checks the superblock of the image that starts `offset` bytes
// into `file`, and the indexes of its tables. Fails with
// RuntimeError::BadImage when the file holds no image, a truncated or a
// damaged one, with RuntimeError::Io when it cannot be read.
[[nodiscard]] Result<ImageLayout> read_layout(int file, std::uint64_t offset);

}  // namespace velto::appimage
