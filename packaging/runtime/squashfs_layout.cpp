/*
 * Turns the superblock and the table indexes of an image into an `ImageLayout`, or into an error
 * at the first value that does not fit. `read_layout` takes the superblock's fields first, since
 * `read_index` needs the directory table's start and `bytes_used` as its bounds. Each index then
 * yields the positions of its table's metadata blocks, and the lowest of them becomes the end of
 * the directory table. Positions in the image become positions in the file only when `offset` is
 * added for `read_exactly`.
 */
#include "squashfs_layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <string>
#include <string_view>

#include "runtime_errors.h"

namespace velto::appimage {
namespace {

constexpr std::uint32_t k_magic = 0x73717368;
constexpr std::uint16_t k_major = 4;
constexpr std::uint32_t k_smallest_block = 4096;
constexpr std::uint32_t k_largest_block = 1u << 20;
// Stands in the superblock for the start of an optional table the image does not have; the export
// and extended attribute tables are tested for it.
constexpr std::uint64_t k_absent = ~std::uint64_t{0};
// A metadata block on disk: its two-byte header and at most a block of data.
constexpr std::uint64_t k_largest_metadata_block = 2 + k_metadata_block_size;
// Bytes per entry of each table once unpacked: times the entry count they give `Table::bytes`, and
// from it the length of the index.
constexpr std::uint64_t k_id_size = 4;
constexpr std::uint64_t k_fragment_entry_size = 16;
constexpr std::uint64_t k_export_entry_size = 8;
constexpr std::uint64_t k_xattr_id_entry_size = 16;
constexpr std::uint64_t k_xattr_header_size = 16;

// Independent of the host's byte order and of alignment: the bytes 00 10 give 4096. Each byte is
// widened before the shift, and `size` may be 8 at most.
std::uint64_t little_endian(const unsigned char* bytes, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
    return value;
}

Unexpected<Error> damaged(std::string_view what) {
    return fail(RuntimeError::BadImage, "the image is damaged: " + std::string(what));
}

// `at` counts from the start of the file, not of the image. Loops because pread may return fewer
// bytes than asked for; an end of file before `size` bytes is a damaged image, not a read error.
Result<void> read_exactly(int file, std::uint64_t at, void* into, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(into);
    while (size > 0) {
        const ssize_t got = ::pread(file, bytes, size, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail_errno(RuntimeError::Io, "could not read the AppImage", errno);
        if (got == 0) return damaged("a table lies past the end of the file");
        bytes += got;
        at += static_cast<std::uint64_t>(got);
        size -= static_cast<std::size_t>(got);
    }
    return {};
}

// `start` is where the index lies, not the entries, and `bytes` is the size of the entries
// unpacked, not what they take up on disk.
struct Table {
    std::string_view name;
    std::uint64_t start = 0;
    std::uint64_t bytes = 0;
    // Where its last metadata block ends, when something lies between it
    // and the index.
    std::uint64_t blocks_end = 0;
};

// Reads the index of a table of `table.bytes` bytes: the positions of its
// metadata blocks, which lie one after the other between the directory
// table's start and the index itself.
Result<std::vector<std::uint64_t>> read_index(int file, std::uint64_t offset,
                                              const ImageLayout& layout, const Table& table) {
    // Rounded up, since the last block may be partly filled: 2049 owner and group entries of 4
    // bytes are 8196 bytes, so two blocks and an index of 16 bytes.
    const std::uint64_t blocks = (table.bytes + k_metadata_block_size - 1) / k_metadata_block_size;
    const std::string which(table.name);
    // Comes before the allocation, so a false count cannot ask for more memory than the image has
    // bytes. The test of `start` against `bytes_used` has to precede the subtraction, which would
    // wrap otherwise.
    if (table.start < layout.directory_table_start || table.start > layout.bytes_used ||
        blocks * 8 > layout.bytes_used - table.start) {
        return damaged("the index of its " + which + " lies outside its tables");
    }
    std::vector<unsigned char> raw(blocks * 8);
    if (auto read = read_exactly(file, offset + table.start, raw.data(), raw.size()); !read) {
        return pass_on(std::move(read));
    }
    std::vector<std::uint64_t> positions(blocks);
    for (std::uint64_t i = 0; i < blocks; ++i) {
        positions[i] = little_endian(raw.data() + i * 8, 8);
        // A block ends at the latest where the next one starts; the last one ends at `blocks_end`
        // or, without it, at the index.
        const std::uint64_t next = i + 1 < blocks ? little_endian(raw.data() + (i + 1) * 8, 8)
                                   : table.blocks_end != 0 ? table.blocks_end
                                                           : table.start;
        // Each position must be below the next, which also keeps the subtractions from wrapping. A
        // block takes 3 to 8194 bytes, header included: with the index at 10000, a last block at
        // 9000 passes, while one at 1000 would span 9000 bytes and fails.
        if (positions[i] < layout.directory_table_start || positions[i] >= next ||
            next - positions[i] < 3 || next - positions[i] > k_largest_metadata_block) {
            return damaged("the index of its " + which + " points outside the table");
        }
    }
    return positions;
}

}  // namespace

Result<ImageLayout> read_layout(int file, std::uint64_t offset) {
    struct stat status {};
    if (::fstat(file, &status) != 0) {
        return fail_errno(RuntimeError::Io, "could not read the AppImage", errno);
    }
    const auto file_size = static_cast<std::uint64_t>(status.st_size);
    // Tested before `file_size - offset` is computed, as the unsigned difference would wrap for an
    // offset past the end.
    if (file_size <= offset) {
        return fail(RuntimeError::BadImage, "no SquashFS image follows the runtime in the file");
    }
    if (file_size - offset < k_superblock_size) {
        return fail(RuntimeError::BadImage,
                    "the image is truncated: the file ends inside its SquashFS superblock");
    }
    std::array<unsigned char, k_superblock_size> raw{};
    if (auto read = read_exactly(file, offset, raw.data(), raw.size()); !read) {
        return pass_on(std::move(read));
    }
    const auto field = [&](std::size_t at, std::size_t size) {
        return little_endian(raw.data() + at, size);
    };
    if (field(0, 4) != k_magic) {
        return fail(RuntimeError::BadImage,
                    "the image cannot be opened: it is not a SquashFS image");
    }
    if (field(28, 2) != k_major || field(30, 2) != 0) {
        return fail(RuntimeError::BadImage, "the image cannot be opened: its SquashFS version " +
                                                std::to_string(field(28, 2)) + "." +
                                                std::to_string(field(30, 2)) + " is not supported");
    }
    ImageLayout layout;
    layout.bytes_used = field(40, 8);
    // The file may be longer than the image but not shorter. From here on a position within
    // `bytes_used` is also within the file as fstat measured it.
    if (layout.bytes_used > file_size - offset) {
        return fail(RuntimeError::BadImage, "the image is truncated: it needs " +
                                                std::to_string(layout.bytes_used) +
                                                " bytes after the runtime, the file holds " +
                                                std::to_string(file_size - offset));
    }
    const auto inode_count = static_cast<std::uint32_t>(field(4, 4));
    layout.block_size = static_cast<std::uint32_t>(field(12, 4));
    layout.fragment_count = static_cast<std::uint32_t>(field(16, 4));
    const std::uint64_t block_log = field(22, 2);
    layout.id_count = static_cast<std::uint16_t>(field(26, 2));
    layout.root_inode = field(32, 8);
    const std::uint64_t id_table = field(48, 8);
    const std::uint64_t xattr_table = field(56, 8);
    layout.inode_table_start = field(64, 8);
    layout.directory_table_start = field(72, 8);
    const std::uint64_t fragment_table = field(80, 8);
    const std::uint64_t export_table = field(88, 8);

    if (!std::has_single_bit(layout.block_size) || layout.block_size < k_smallest_block ||
        layout.block_size > k_largest_block) {
        return damaged("its block size " + std::to_string(layout.block_size) +
                       " is no power of two from 4 KiB to 1 MiB");
    }
    // The trailing zeros equal the logarithm only because the size is known to be a power of two
    // by now: 131072 has 17.
    if (block_log != static_cast<std::uint64_t>(std::countr_zero(layout.block_size))) {
        return damaged("its block size and its block size's logarithm disagree");
    }
    if (inode_count == 0) return damaged("it counts no inodes");
    if (layout.id_count == 0) return damaged("it has no owner and group table");
    if (layout.inode_table_start < k_superblock_size ||
        layout.directory_table_start <= layout.inode_table_start ||
        layout.directory_table_start > layout.bytes_used) {
        return damaged("its inode and directory tables are out of place");
    }
    // The upper bits give the metadata block's position from the inode table's start, the low 16
    // the offset in that block once unpacked: 0x12340056 is byte 0x56 of the block at 0x1234.
    if ((layout.root_inode >> 16) >= layout.directory_table_start - layout.inode_table_start ||
        (layout.root_inode & 0xffff) >= k_metadata_block_size) {
        return damaged("its top folder lies outside its inode table");
    }

    // Starts at the image's end and is lowered by each table read below, so the order in which
    // they are read does not matter.
    layout.directory_table_end = layout.bytes_used;
    const auto indexed = [&](const Table& table) -> Result<std::vector<std::uint64_t>> {
        auto blocks = read_index(file, offset, layout, table);
        // A table of no entries has no blocks, and `front()` needs at least one; the extended
        // attribute table's count may be 0.
        if (blocks && !blocks->empty()) {
            layout.directory_table_end = std::min(layout.directory_table_end, blocks->front());
        }
        return blocks;
    };
    auto ids = indexed({"owner and group table", id_table, layout.id_count * k_id_size});
    if (!ids) return pass_on(std::move(ids));
    layout.id_blocks = std::move(*ids);
    // Without fragments the table's position is not looked at, whatever the superblock holds
    // there.
    if (layout.fragment_count > 0) {
        auto fragments = indexed(
            {"fragment table", fragment_table, layout.fragment_count * k_fragment_entry_size});
        if (!fragments) return pass_on(std::move(fragments));
        layout.fragment_blocks = std::move(*fragments);
    }
    // libsquashfuse reads the indexes of these two tables as well, though
    // nothing here looks anything up in them.
    if (export_table != k_absent) {
        auto exported = indexed(
            {"export table", export_table, std::uint64_t{inode_count} * k_export_entry_size});
        if (!exported) return pass_on(std::move(exported));
    }
    // This position leads to a 16-byte header rather than to an index: first where the attribute
    // values start, then the number of entries. The index follows the header.
    if (xattr_table != k_absent) {
        if (xattr_table < layout.directory_table_start || xattr_table > layout.bytes_used ||
            layout.bytes_used - xattr_table < k_xattr_header_size) {
            return damaged("its extended attribute table lies outside the image");
        }
        std::array<unsigned char, k_xattr_header_size> header{};
        if (auto read = read_exactly(file, offset + xattr_table, header.data(), header.size());
            !read) {
            return pass_on(std::move(read));
        }
        const std::uint64_t values = little_endian(header.data(), 8);
        if (values < layout.directory_table_start || values > xattr_table) {
            return damaged("its extended attribute table lies outside the image");
        }
        // The values lie in metadata blocks of their own, which the index does not list, so their
        // start has to lower the directory table's end separately.
        layout.directory_table_end = std::min(layout.directory_table_end, values);
        const std::uint64_t count = little_endian(header.data() + 8, 4);
        // The header sits between the last block and the index, so the blocks end at
        // `xattr_table`, not at the index's start. With 600 entries the table has 9600 bytes, so
        // two blocks.
        auto attributes = indexed({"extended attribute table", xattr_table + k_xattr_header_size,
                                   count * k_xattr_id_entry_size, xattr_table});
        if (!attributes) return pass_on(std::move(attributes));
    }
    return layout;
}

}  // namespace velto::appimage
