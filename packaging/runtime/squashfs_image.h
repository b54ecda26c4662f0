// Read access to the SquashFS image that follows the runtime, through
// libsquashfuse: what the mount serves and what extraction copies.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/unique_fd.h"
#include "squashfs_layout.h"

struct sqfs;

namespace velto::appimage {

// Where an inode is stored in the image (libsquashfuse's inode ID): unique
// for each inode, so hard links share it.
using InodeId = std::uint64_t;

struct DirEntry {
    std::string name;
    InodeId inode = 0;
    // The file type bits of the entry's mode (S_IFREG, S_IFDIR, ...).
    mode_t type = 0;
    // The inode's number, st_ino of its attributes.
    std::uint32_t number = 0;
};

struct ImageSummary {
    std::uint32_t block_size = 0;
    std::uint64_t bytes_used = 0;
    std::uint32_t inode_count = 0;
};

// Every failure is of RuntimeError::BadImage (the image's bytes are not
// what they should be) or RuntimeError::Io (the file could not be read).
// Every position and count the image gives is checked before libsquashfuse
// follows it, so that a damaged image fails rather than crashes; one that
// changes while it is read gives wrong bytes at worst. Not for use by more
// than one thread at a time.
class SquashfsImage {
public:
    // Opens the image that starts `offset` bytes into `file`, after checking
    // that the file holds all of it.
    [[nodiscard]] static Result<SquashfsImage> open(UniqueFd file, std::uint64_t offset);

    SquashfsImage(SquashfsImage&&) noexcept;
    SquashfsImage& operator=(SquashfsImage&&) noexcept;
    ~SquashfsImage();

    [[nodiscard]] InodeId root() const noexcept;
    // The AppImage file the image is read from.
    [[nodiscard]] int file_descriptor() const noexcept { return m_file.get(); }
    [[nodiscard]] ImageSummary summary() const noexcept;

    // The inode's status as stat(2) gives it; st_ino is the image's inode
    // number.
    [[nodiscard]] Result<struct stat> attributes(InodeId inode) const;
    // The entry `name` of the directory `directory`, or nothing when it has
    // none of that name.
    [[nodiscard]] Result<std::optional<InodeId>> lookup(InodeId directory,
                                                        std::string_view name) const;
    // The entries of a directory, in the image's order, without "." and "..";
    // a directory of more than k_max_entries entries is taken as damaged.
    [[nodiscard]] Result<std::vector<DirEntry>> list(InodeId directory) const;
    // The target of a symbolic link: at least one byte, shorter than
    // PATH_MAX, no NUL.
    [[nodiscard]] Result<std::string> read_link(InodeId inode) const;
    // Reads into `into` from `offset` of a regular file: the number of bytes
    // read, short only at the end of the file.
    [[nodiscard]] Result<std::size_t> read(InodeId inode, std::uint64_t offset,
                                           std::span<char> into) const;

    static constexpr std::size_t k_max_entries = std::size_t{1} << 16;

private:
    struct Closer {
        void operator()(sqfs* fs) const noexcept;
    };
    // Where the last read of a file's data blocks stopped, so that reading
    // on from there needs no walk from its first block.
    struct ReadPosition;
    // The entries of the directory looked in last.
    struct Listing;
    SquashfsImage(UniqueFd file, ImageLayout layout, std::unique_ptr<sqfs, Closer> fs);

    UniqueFd m_file;
    ImageLayout m_layout;
    std::unique_ptr<sqfs, Closer> m_fs;
    std::unique_ptr<ReadPosition> m_position;
    std::unique_ptr<Listing> m_listing;
    std::unique_ptr<char[]> m_name;
};

}  // namespace velto::appimage
