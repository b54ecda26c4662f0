// libsquashfuse's headers define macros of their own (among them
// _POSIX_C_SOURCE, PACKAGE and VERSION) and declare C functions without
// extern "C", so this is the one file that includes them, before anything
// else.
extern "C" {
#include <squashfuse/squashfuse.h>
}

#include "squashfs_image.h"

#include <endian.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "runtime_errors.h"

namespace velto::appimage {
namespace {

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

Unexpected<Error> image_failure(std::string_view what, sqfs_err error) {
    return fail(RuntimeError::BadImage, std::string(what) + ": " + what_went_wrong(error));
}

Result<sqfs_inode> inode_of(sqfs* fs, InodeId id) {
    sqfs_inode inode{};
    if (const sqfs_err error = sqfs_inode_get(fs, &inode, id); error != SQFS_OK) {
        return image_failure("could not read an inode of the image", error);
    }
    return inode;
}

mode_t type_of(const sqfs_inode& inode) {
    return static_cast<mode_t>(sqfs_mode(inode.base.inode_type)) & S_IFMT;
}

}  // namespace

void SquashfsImage::Closer::operator()(sqfs* fs) const noexcept {
    sqfs_destroy(fs);
    delete fs;
}

SquashfsImage::SquashfsImage(UniqueFd file, std::unique_ptr<sqfs, Closer> fs) noexcept
    : m_file(std::move(file)), m_fs(std::move(fs)) {}
SquashfsImage::SquashfsImage(SquashfsImage&&) noexcept = default;
SquashfsImage& SquashfsImage::operator=(SquashfsImage&&) noexcept = default;
SquashfsImage::~SquashfsImage() = default;

Result<SquashfsImage> SquashfsImage::open(UniqueFd file, std::uint64_t offset) {
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return fail_errno(RuntimeError::Io, "could not read the AppImage", errno);
    }
    const auto file_size = static_cast<std::uint64_t>(status.st_size);
    if (file_size <= offset) {
        return fail(RuntimeError::BadImage, "no SquashFS image follows the runtime in the file");
    }
    // The superblock says how long the image is; a shorter file lost some of
    // it, which is told as such before libsquashfuse stumbles over it.
    squashfs_super_block superblock{};
    if (file_size - offset < sizeof superblock) {
        return fail(RuntimeError::BadImage,
                    "the image is truncated: the file ends inside its SquashFS superblock");
    }
    if (::pread(file.get(), &superblock, sizeof superblock, static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(sizeof superblock)) {
        return fail_errno(RuntimeError::Io, "could not read the AppImage", errno);
    }
    if (le32toh(superblock.s_magic) != SQUASHFS_MAGIC) {
        return image_failure("the image cannot be opened", SQFS_BADFORMAT);
    }
    const std::uint64_t used = le64toh(superblock.bytes_used);
    if (used > file_size - offset) {
        return fail(RuntimeError::BadImage, "the image is truncated: it needs " +
                                                std::to_string(used) +
                                                " bytes after the runtime, the file holds " +
                                                std::to_string(file_size - offset));
    }
    auto* raw = new sqfs{};
    if (const sqfs_err error = sqfs_init(raw, file.get(), static_cast<size_t>(offset));
        error != SQFS_OK) {
        // A filesystem that failed to open holds nothing to destroy.
        delete raw;
        return image_failure("the image cannot be opened", error);
    }
    std::unique_ptr<sqfs, Closer> fs(raw);
    return SquashfsImage(std::move(file), std::move(fs));
}

InodeId SquashfsImage::root() const noexcept {
    return sqfs_inode_root(m_fs.get());
}

ImageSummary SquashfsImage::summary() const noexcept {
    return {m_fs->sb.block_size, m_fs->sb.bytes_used, m_fs->sb.inodes};
}

Result<struct stat> SquashfsImage::attributes(InodeId id) const {
    auto inode = inode_of(m_fs.get(), id);
    if (!inode) return Unexpected<Error>(std::move(inode).error());
    struct stat status {};
    status.st_mode = static_cast<mode_t>(inode->base.mode & 07777) | type_of(*inode);
    status.st_nlink = static_cast<nlink_t>(std::max(inode->nlink, 1));
    status.st_ino = inode->base.inode_number;
    status.st_mtim.tv_sec = inode->base.mtime;
    status.st_ctim = status.st_atim = status.st_mtim;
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
            status.st_size = static_cast<off_t>(inode->xtra.reg.file_size);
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
    status.st_blocks = (status.st_size + 511) / 512;
    return status;
}

Result<std::optional<InodeId>> SquashfsImage::lookup(InodeId directory,
                                                     std::string_view name) const {
    if (name.empty() || name.size() > SQUASHFS_NAME_LEN) return std::optional<InodeId>();
    auto inode = inode_of(m_fs.get(), directory);
    if (!inode) return Unexpected<Error>(std::move(inode).error());
    if (type_of(*inode) != S_IFDIR) {
        return fail(RuntimeError::BadImage, "a lookup in an inode that is no directory");
    }
    sqfs_name buffer{};
    sqfs_dir_entry entry{};
    sqfs_dentry_init(&entry, buffer);
    bool found = false;
    if (const sqfs_err error =
            sqfs_dir_lookup(m_fs.get(), &*inode, name.data(), name.size(), &entry, &found);
        error != SQFS_OK) {
        return image_failure("could not read a directory of the image", error);
    }
    if (!found) return std::optional<InodeId>();
    return std::optional<InodeId>(sqfs_dentry_inode(&entry));
}

Result<std::vector<DirEntry>> SquashfsImage::list(InodeId directory) const {
    auto inode = inode_of(m_fs.get(), directory);
    if (!inode) return Unexpected<Error>(std::move(inode).error());
    if (type_of(*inode) != S_IFDIR) {
        return fail(RuntimeError::BadImage, "a listing of an inode that is no directory");
    }
    sqfs_dir dir{};
    if (const sqfs_err error = sqfs_dir_open(m_fs.get(), &*inode, &dir, 0); error != SQFS_OK) {
        return image_failure("could not read a directory of the image", error);
    }
    sqfs_name buffer{};
    sqfs_dir_entry entry{};
    sqfs_dentry_init(&entry, buffer);
    std::vector<DirEntry> entries;
    sqfs_err error = SQFS_OK;
    while (sqfs_dir_next(m_fs.get(), &dir, &entry, &error)) {
        entries.push_back({std::string(sqfs_dentry_name(&entry), sqfs_dentry_name_size(&entry)),
                           sqfs_dentry_inode(&entry),
                           static_cast<mode_t>(sqfs_dentry_mode(&entry)) & S_IFMT,
                           sqfs_dentry_inode_num(&entry)});
    }
    if (error != SQFS_OK) return image_failure("could not read a directory of the image", error);
    return entries;
}

Result<std::string> SquashfsImage::read_link(InodeId id) const {
    auto inode = inode_of(m_fs.get(), id);
    if (!inode) return Unexpected<Error>(std::move(inode).error());
    if (type_of(*inode) != S_IFLNK) {
        return fail(RuntimeError::BadImage, "a link read from an inode that is no link");
    }
    std::string target(inode->xtra.symlink_size + 1, '\0');
    size_t size = target.size();
    if (const sqfs_err error = sqfs_readlink(m_fs.get(), &*inode, target.data(), &size);
        error != SQFS_OK) {
        return image_failure("could not read a link of the image", error);
    }
    target.resize(inode->xtra.symlink_size);
    return target;
}

Result<std::size_t> SquashfsImage::read(InodeId id, std::uint64_t offset,
                                        std::span<char> into) const {
    auto inode = inode_of(m_fs.get(), id);
    if (!inode) return Unexpected<Error>(std::move(inode).error());
    if (type_of(*inode) != S_IFREG) {
        return fail(RuntimeError::BadImage, "a read from an inode that is no regular file");
    }
    const std::uint64_t size = inode->xtra.reg.file_size;
    if (offset >= size || into.empty()) return std::size_t{0};
    auto wanted = static_cast<sqfs_off_t>(std::min<std::uint64_t>(into.size(), size - offset));
    if (const sqfs_err error = sqfs_read_range(m_fs.get(), &*inode, static_cast<sqfs_off_t>(offset),
                                               &wanted, into.data());
        error != SQFS_OK) {
        return image_failure("could not read a file of the image", error);
    }
    return static_cast<std::size_t>(wanted);
}

}  // namespace velto::appimage
