// libsquashfuse's headers define macros of their own (among them
// _POSIX_C_SOURCE, PACKAGE and VERSION) and declare C functions without
// extern "C", so this is the one file that includes them, before anything
// else.
extern "C" {
#include <squashfuse/squashfuse.h>
}

#include "squashfs_image.h"

#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "runtime_errors.h"

namespace velto::appimage {

// Where the last read() stood in a file's block list. The list can only be walked forward, so a
// sequential reader continues from here instead of walking from the first block on each call. The
// const read() changes it, so calls on one image must not overlap.
struct SquashfsImage::ReadPosition {
    InodeId inode = 0;
    // The index of the block that `list` stands at, valid once it started.
    std::uint64_t index = 0;
    sqfs_blocklist list{};
};

// The entries of the directory that lookup() used last. `valid` is separate because 0 can be a
// real inode id (block 0, offset 0) and so cannot stand for "none".
struct SquashfsImage::Listing {
    bool valid = false;
    InodeId directory = 0;
    std::vector<DirEntry> entries;
};

namespace {

// sqfs_dir_next writes a name of up to 65536 bytes and its NUL, whatever the
// format allows.
constexpr std::size_t k_name_buffer = (std::size_t{1} << 16) + 2;

// SQFS_ERR and values outside the enumeration share the text after the switch.
std::string what_went_wrong(sqfs_err error) {
    switch (error) {
        case SQFS_OK:
            return "no error";
        case SQFS_BADFORMAT:
            return "it is not a SquashFS image";
        case SQFS_BADVERSION:
            return "its SquashFS version is not supported";
        case SQFS_BADCOMP:
            return "its compression is not supported";
        case SQFS_UNSUP:
            return "it uses a SquashFS feature that is not supported";
        case SQFS_ERR:
            break;
    }
    return "its data could not be read (the image is damaged)";
}

// For errors that libsquashfuse returns; damaged() below is for the checks made here. Both are
// BadImage, which ends the runtime with status 126.
Unexpected<Error> image_failure(std::string_view what, sqfs_err error) {
    return fail(RuntimeError::BadImage, std::string(what) + ": " + what_went_wrong(error));
}

Unexpected<Error> damaged(std::string_view what) {
    return fail(RuntimeError::BadImage, "the image is damaged: " + std::string(what));
}

// Takes the type from the inode's type field and not from its stored mode bits. 0 stands for an
// unknown type, which inode_of() turns into an error.
mode_t type_of(const sqfs_inode& inode) {
    return static_cast<mode_t>(sqfs_mode(inode.base.inode_type)) & S_IFMT;
}

// Whether a cursor at `block` (from the start of the table) and `offset`
// (into that block's unpacked bytes) starts inside a table that ends at
// `end`. libsquashfuse copies from wherever an offset points.
bool cursor_inside(sqfs* fs, std::uint64_t start, std::uint64_t end, std::uint64_t block,
                   std::uint64_t offset) {
    // The range is checked first, so that the library is asked only for blocks inside the table.
    // `end` must not be below `start`, or the unsigned difference would wrap.
    if (block >= end - start || offset >= k_metadata_block_size) return false;
    // A local copy, because sqfs_md_cache() moves the position on to the next block. The block it
    // returns stays the cache's and is not disposed of here.
    auto position = static_cast<sqfs_off_t>(start + block);
    sqfs_block* cached = nullptr;
    // The last block of a table may unpack to less than a full one, so the offset is compared with
    // the real size too.
    return sqfs_md_cache(fs, &position, &cached) == SQFS_OK && offset < cached->size;
}

// The gate for inodes: the methods that use one fetch it here, so they can rely on its type, owner
// indexes, fragment, directory position and link length having been checked. An id holds the
// block's position above its low 16 bits and the offset in them: 0x12340056 is block 0x1234,
// offset 0x56.
Result<sqfs_inode> inode_of(sqfs* fs, const ImageLayout& layout, InodeId id) {
    if (!cursor_inside(fs, layout.inode_table_start, layout.directory_table_start, id >> 16,
                       id & 0xffff)) {
        return damaged("an entry points outside its inode table");
    }
    sqfs_inode inode{};
    if (const sqfs_err error = sqfs_inode_get(fs, &inode, id); error != SQFS_OK) {
        return image_failure("could not read an inode of the image", error);
    }
    if (type_of(inode) == 0) return damaged("an inode is of no known type");
    // These are indexes into the id table, not user and group ids, so the highest one allowed is
    // id_count - 1.
    if (inode.base.uid >= layout.id_count || inode.base.guid >= layout.id_count) {
        return damaged("an inode's owner is not in its owner and group table");
    }
    switch (type_of(inode)) {
        case S_IFREG: {
            const auto& file = inode.xtra.reg;
            // A file's tail must fit in one unpacked fragment block. With blocks of 131072 bytes,
            // a file of 300000 has a tail of 37856, so its offset may be 93216 at most.
            if (file.frag_idx != SQUASHFS_INVALID_FRAG &&
                (file.frag_idx >= layout.fragment_count ||
                 file.frag_off > layout.block_size - file.file_size % layout.block_size)) {
                return damaged("a file's last bytes lie outside its fragment table");
            }
            break;
        }
        case S_IFDIR: {
            // An empty directory reads nothing from the directory table.
            const auto& directory = inode.xtra.dir;
            // The format stores 3 more than the length of the listing, so a size of 3 is an empty
            // directory.
            if (directory.dir_size > 3 &&
                !cursor_inside(fs, layout.directory_table_start, layout.directory_table_end,
                               directory.start_block, directory.offset)) {
                return damaged("a folder's entries lie outside its directory table");
            }
            break;
        }
        case S_IFLNK:
            // The limit also bounds the buffer that read_link() allocates from this size: at most
            // PATH_MAX bytes with the NUL.
            if (inode.xtra.symlink_size == 0 || inode.xtra.symlink_size >= PATH_MAX) {
                return damaged("a link's target is empty or longer than a path may be");
            }
            break;
        default:
            break;
    }
    return inode;
}

// A data block or fragment as a position and the size field of its header.
Result<sqfs_block*> cached_data(sqfs* fs, const ImageLayout& layout, sqfs_cache* cache,
                                std::uint64_t position, std::uint32_t header) {
    bool compressed = false;
    std::uint32_t size = 0;
    sqfs_data_header(header, &compressed, &size);
    // File data lies between the superblock and the inode table. The position is compared before
    // the subtraction so that it cannot wrap: with the table at 1000, position 900 leaves 100
    // bytes, and a size of 200 is refused. Size 0 marks a hole, which read() handles without
    // coming here.
    if (size == 0 || size > layout.block_size || position < k_superblock_size ||
        position > layout.inode_table_start || size > layout.inode_table_start - position) {
        return damaged("a file's data lies outside the image's data");
    }
    // The block belongs to the cache and may be replaced by a later request, so a caller has to
    // copy what it needs before asking for another.
    sqfs_block* block = nullptr;
    if (const sqfs_err error =
            sqfs_data_cache(fs, cache, static_cast<sqfs_off_t>(position), header, &block);
        error != SQFS_OK) {
        return image_failure("could not read a file of the image", error);
    }
    return block;
}

// Calls `each` with every entry of the directory `directory` (the entry,
// its name and its file type) until it returns true: whether one did. The
// name buffer holds whatever length an entry gives.
template <class Each>
Result<bool> each_entry(sqfs* fs, const ImageLayout& layout, char* name_buffer, InodeId directory,
                        Each&& each) {
    // Going through inode_of() first means the directory's position in the table is checked before
    // the library opens it.
    auto inode = inode_of(fs, layout, directory);
    if (!inode) return pass_on(std::move(inode));
    if (type_of(*inode) != S_IFDIR) {
        return fail(RuntimeError::BadImage, "a listing of an inode that is no directory");
    }
    sqfs_dir dir{};
    if (const sqfs_err error = sqfs_dir_open(fs, &*inode, &dir, 0); error != SQFS_OK) {
        return image_failure("could not read a directory of the image", error);
    }
    sqfs_dir_entry entry{};
    // Each entry's name is written into this one buffer. The view given to `each` is overwritten
    // by the next entry, so a name that is to be kept must be copied.
    sqfs_dentry_init(&entry, name_buffer);
    std::size_t count = 0;
    sqfs_err error = SQFS_OK;
    // The loop ends the same way after the last entry and on a failed read; only `error`, checked
    // below it, tells the two apart.
    while (sqfs_dir_next(fs, &dir, &entry, &error)) {
        const std::size_t size = sqfs_dentry_name_size(&entry);
        const auto type = static_cast<mode_t>(sqfs_dentry_mode(&entry)) & S_IFMT;
        // The count is limited so that a damaged directory cannot make a listing grow without
        // bound.
        if (size > SQUASHFS_NAME_LEN || type == 0 || ++count > SquashfsImage::k_max_entries) {
            return damaged("a folder holds an entry that cannot be");
        }
        if (each(entry, std::string_view(sqfs_dentry_name(&entry), size), type)) return true;
    }
    if (error != SQFS_OK) return image_failure("could not read a directory of the image", error);
    return false;
}

}  // namespace

// Frees what sqfs_init() set up and then the struct that open() allocated. The file descriptor is
// not closed here, as `m_file` owns it.
void SquashfsImage::Closer::operator()(sqfs* fs) const noexcept {
    sqfs_destroy(fs);
    delete fs;
}

// Position, listing and name buffer live as long as the image and are shared by its const methods.
// The name buffer serves one directory scan at a time.
SquashfsImage::SquashfsImage(UniqueFd file, ImageLayout layout, std::unique_ptr<sqfs, Closer> fs)
    : m_file(std::move(file)),
      m_layout(std::move(layout)),
      m_fs(std::move(fs)),
      m_position(std::make_unique<ReadPosition>()),
      m_listing(std::make_unique<Listing>()),
      m_name(std::make_unique<char[]>(k_name_buffer)) {}
// The moves and the destructor are defined here because the unique_ptr members need the complete
// ReadPosition and Listing to delete them.
SquashfsImage::SquashfsImage(SquashfsImage&&) noexcept = default;
SquashfsImage& SquashfsImage::operator=(SquashfsImage&&) noexcept = default;
SquashfsImage::~SquashfsImage() = default;

// Checks from the outside in: the layout, then what libsquashfuse opens, then the id and fragment
// tables, and last the top folder. An image is returned only when all of these hold.
Result<SquashfsImage> SquashfsImage::open(UniqueFd file, std::uint64_t offset) {
    auto layout = read_layout(file.get(), offset);
    if (!layout) return pass_on(std::move(layout));
    auto* raw = new sqfs{};
    if (const sqfs_err error = sqfs_init(raw, file.get(), static_cast<size_t>(offset));
        error != SQFS_OK) {
        // A filesystem that failed to open holds nothing to destroy.
        delete raw;
        return image_failure("the image cannot be opened", error);
    }
    std::unique_ptr<sqfs, Closer> fs(raw);
    // libsquashfuse copies table entries from the blocks without asking how
    // long they are: each but the last must be whole, the last long enough.
    for (const auto& [blocks, bytes] :
         {std::pair{&layout->id_blocks, std::uint64_t{layout->id_count} * 4},
          std::pair{&layout->fragment_blocks, std::uint64_t{layout->fragment_count} * 16}}) {
        for (std::size_t i = 0; i < blocks->size(); ++i) {
            // An id takes 4 bytes and a fragment entry 16. With metadata blocks of 8192 bytes,
            // 3000 ids take 12000, so block 0 must hold 8192 and block 1 the remaining 3808. The
            // list must hold no more blocks than the entries fill, or the subtraction would wrap.
            const std::uint64_t needed =
                std::min<std::uint64_t>(k_metadata_block_size, bytes - i * k_metadata_block_size);
            size_t read = 0;
            sqfs_block* block = nullptr;
            // This reads past the cache, so the block is the caller's to dispose of; its size has
            // to be taken before that.
            if (sqfs_md_block_read(fs.get(), static_cast<sqfs_off_t>((*blocks)[i]), &read,
                                   &block) != SQFS_OK) {
                return damaged("a table of the image cannot be read");
            }
            const bool whole = block->size >= needed;
            sqfs_block_dispose(block);
            if (!whole) return damaged("a table of the image is shorter than it says");
        }
    }
    // Moving `file` keeps the descriptor's number, which libsquashfuse has held since sqfs_init().
    SquashfsImage image(std::move(file), std::move(*layout), std::move(fs));
    // Checked once here, so that code starting from root() can count on a readable folder.
    auto top = inode_of(image.m_fs.get(), image.m_layout, image.root());
    if (!top) return pass_on(std::move(top));
    if (type_of(*top) != S_IFDIR) return damaged("its top is no folder");
    return image;
}

InodeId SquashfsImage::root() const noexcept {
    return sqfs_inode_root(m_fs.get());
}

ImageSummary SquashfsImage::summary() const noexcept {
    return {m_fs->sb.block_size, m_fs->sb.bytes_used, m_fs->sb.inodes};
}

Result<struct stat> SquashfsImage::attributes(InodeId id) const {
    auto inode = inode_of(m_fs.get(), m_layout, id);
    if (!inode) return pass_on(std::move(inode));
    struct stat status {};
    // The permissions, with the set-ID and sticky bits, come from the stored mode, but the type
    // comes from the inode's type, so the two cannot disagree.
    status.st_mode = static_cast<mode_t>(inode->base.mode & 07777) | type_of(*inode);
    status.st_nlink = static_cast<nlink_t>(std::max(inode->nlink, 1));
    status.st_ino = inode->base.inode_number;
    status.st_mtim.tv_sec = inode->base.mtime;
    // SquashFS stores only the modification time; it serves for the other two as well.
    status.st_ctim = status.st_atim = status.st_mtim;
    // The inode holds indexes; the real ids are looked up in the table that open() checked.
    sqfs_id_t owner = 0;
    sqfs_id_t group = 0;
    if (sqfs_id_get(m_fs.get(), inode->base.uid, &owner) != SQFS_OK ||
        sqfs_id_get(m_fs.get(), inode->base.guid, &group) != SQFS_OK) {
        return fail(RuntimeError::BadImage, "could not read the owner of an inode of the image");
    }
    status.st_uid = owner;
    status.st_gid = group;
    switch (type_of(*inode)) {
        case S_IFREG:
            // st_size is signed, so a stored size beyond INT64_MAX is capped instead of turning
            // negative.
            status.st_size =
                static_cast<off_t>(std::min<std::uint64_t>(inode->xtra.reg.file_size, INT64_MAX));
            break;
        case S_IFDIR:
            status.st_size = inode->xtra.dir.dir_size;
            break;
        case S_IFLNK:
            status.st_size = static_cast<off_t>(inode->xtra.symlink_size);
            break;
        case S_IFCHR:
        case S_IFBLK:
            status.st_rdev = makedev(static_cast<unsigned>(inode->xtra.dev.major),
                                     static_cast<unsigned>(inode->xtra.dev.minor));
            break;
        default:
            break;
    }
    status.st_blksize = static_cast<blksize_t>(m_fs->sb.block_size);
    // Units of 512 bytes, rounded up: 1000 bytes give 1 + 1 = 2. Adding 511 before dividing would
    // overflow for a size capped at INT64_MAX.
    status.st_blocks = status.st_size / 512 + (status.st_size % 512 != 0 ? 1 : 0);
    return status;
}

// An empty optional means there is no such name; an error means the directory or the inode found
// could not be read.
Result<std::optional<InodeId>> SquashfsImage::lookup(InodeId directory,
                                                     std::string_view name) const {
    // No entry can have such a name, so it is reported as absent and not as damage.
    if (name.empty() || name.size() > SQUASHFS_NAME_LEN) return std::optional<InodeId>();
    // libsquashfuse's own lookup follows the directory's index, which it
    // trusts; this one reads the checked entries. Lookups come in runs in
    // one directory, so its listing is kept for the next.
    Listing& listing = *m_listing;
    if (!listing.valid || listing.directory != directory) {
        // Cleared before listing, so that a failure leaves no entries marked as usable; the next
        // lookup then reads the directory again.
        listing.valid = false;
        auto entries = list(directory);
        if (!entries) return pass_on(std::move(entries));
        listing = {true, directory, std::move(*entries)};
    }
    const auto found = std::find_if(listing.entries.begin(), listing.entries.end(),
                                    [&](const DirEntry& entry) { return entry.name == name; });
    if (found == listing.entries.end()) return std::optional<InodeId>();
    // The entry's id has not been checked yet. The inode itself is dropped: this only makes sure
    // that the id handed out leads to a valid one.
    auto inode = inode_of(m_fs.get(), m_layout, found->inode);
    if (!inode) return pass_on(std::move(inode));
    return std::optional<InodeId>(found->inode);
}

Result<std::vector<DirEntry>> SquashfsImage::list(InodeId directory) const {
    std::vector<DirEntry> entries;
    auto scanned = each_entry(m_fs.get(), m_layout, m_name.get(), directory,
                              [&](sqfs_dir_entry& entry, std::string_view name, mode_t type) {
                                  // The name is copied out of the shared buffer. Type and inode
                                  // number are what the entry says; the inode is not opened, so a
                                  // bad id shows only when it is used.
                                  entries.push_back({std::string(name), sqfs_dentry_inode(&entry),
                                                     type, sqfs_dentry_inode_num(&entry)});
                                  return false;
                              });
    if (!scanned) return pass_on(std::move(scanned));
    return entries;
}

Result<std::string> SquashfsImage::read_link(InodeId id) const {
    auto inode = inode_of(m_fs.get(), m_layout, id);
    if (!inode) return pass_on(std::move(inode));
    if (type_of(*inode) != S_IFLNK) {
        return fail(RuntimeError::BadImage, "a link read from an inode that is no link");
    }
    // Room for the target and the NUL that sqfs_readlink() adds; the resize below removes it
    // again.
    std::string target(inode->xtra.symlink_size + 1, '\0');
    size_t size = target.size();
    if (const sqfs_err error = sqfs_readlink(m_fs.get(), &*inode, target.data(), &size);
        error != SQFS_OK) {
        return image_failure("could not read a link of the image", error);
    }
    target.resize(inode->xtra.symlink_size);
    // C functions would stop at an inner NUL and follow a shorter target than the image holds.
    if (target.find('\0') != std::string::npos) return damaged("a link's target holds a NUL");
    return target;
}

// Fills `into` piece by piece, each piece from one data block, the fragment or a hole. The count
// is less than asked for only where the file ends; damage found midway gives an error and no
// partial count.
Result<std::size_t> SquashfsImage::read(InodeId id, std::uint64_t offset,
                                        std::span<char> into) const {
    auto inode = inode_of(m_fs.get(), m_layout, id);
    if (!inode) return pass_on(std::move(inode));
    if (type_of(*inode) != S_IFREG) {
        return fail(RuntimeError::BadImage, "a read from an inode that is no regular file");
    }
    const std::uint64_t size = inode->xtra.reg.file_size;
    // Also keeps `size - offset` below from wrapping for an offset past the end.
    if (offset >= size || into.empty()) return std::size_t{0};
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), size - offset));
    const std::uint64_t block_size = m_layout.block_size;
    // The number of blocks in the file's own list. A file of 300000 bytes with blocks of 131072
    // has 2 there if its tail is in a fragment, and 3 if not.
    const std::uint64_t listed = sqfs_blocklist_count(m_fs.get(), &*inode);
    std::size_t done = 0;
    while (done < wanted) {
        const std::uint64_t at = offset + done;
        const std::uint64_t index = at / block_size;
        const std::uint64_t within = at % block_size;
        // The file's bytes in this block. For that file, 1000 bytes from 262000 start in block 1
        // at 130928 and take its last 144; block 2 has a length of 37856 and gives the other 856.
        const std::uint64_t length = std::min(block_size, size - index * block_size);
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - within, wanted - done));
        const char* source = nullptr;
        if (index < listed) {
            ReadPosition& position = *m_position;
            // Starts over for another file, after a failure, or when going back, since the list
            // cannot be walked backwards.
            if (position.inode != id || !position.list.started || position.index > index) {
                position.inode = id;
                position.index = 0;
                sqfs_blocklist_init(m_fs.get(), &*inode, &position.list);
            }
            // The first step only reaches block 0, so `index` is not raised for it. From a fresh
            // start, block 2 takes three steps, with `index` at 0, 1 and 2.
            while (!position.list.started || position.index < index) {
                if (position.list.started) ++position.index;
                if (sqfs_blocklist_next(&position.list) != SQFS_OK) {
                    // The list and `index` may no longer agree after a failed step, so the
                    // position is dropped and the next read starts anew.
                    position.inode = 0;
                    position.list.started = false;
                    return damaged("a file's block list cannot be read");
                }
            }
            if (position.list.input_size != 0) {
                auto block = cached_data(m_fs.get(), m_layout, &m_fs->data_cache,
                                         position.list.block, position.list.header);
                if (!block) return pass_on(std::move(block));
                // `within + take` never exceeds `length`, so a block of at least that many
                // unpacked bytes covers the copy below.
                if ((*block)->size < length) return damaged("a file's data block is too short");
                source = static_cast<const char*>((*block)->data) + within;
            }
        } else {
            if (inode->xtra.reg.frag_idx == SQUASHFS_INVALID_FRAG) {
                return damaged("a file's last bytes are missing");
            }
            squashfs_fragment_entry fragment{};
            // inode_of() has already checked that the index is within the fragment table.
            if (sqfs_frag_entry(m_fs.get(), &fragment, inode->xtra.reg.frag_idx) != SQFS_OK) {
                return damaged("the fragment table cannot be read");
            }
            auto block = cached_data(m_fs.get(), m_layout, &m_fs->frag_cache, fragment.start_block,
                                     fragment.size);
            if (!block) return pass_on(std::move(block));
            // A fragment block can hold the tails of several files, so this file's bytes start at
            // `frag_off` and `within` counts from there.
            if ((*block)->size < inode->xtra.reg.frag_off + length) {
                return damaged("a file's last bytes lie outside their fragment");
            }
            source = static_cast<const char*>((*block)->data) + inode->xtra.reg.frag_off + within;
        }
        // A block of no bytes on disk is a hole of zeros.
        if (source != nullptr) {
            // Copied before the loop goes on, as the next block fetched may replace the one
            // `source` points into.
            std::memcpy(into.data() + done, source, take);
        } else {
            std::memset(into.data() + done, 0, take);
        }
        done += take;
    }
    return done;
}

}  // namespace velto::appimage
