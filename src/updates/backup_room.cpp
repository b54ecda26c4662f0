/*
 * Adds up by a walk over the tree how much disk one more backup set would take, and compares that
 * with what the file system has left. Files count in whole blocks and directories as one block
 * each. The free space is read only after the walk, and nothing is written.
 */
#include <errno.h>
#include <sys/statvfs.h>

#include <string>
#include <system_error>

#include "updates/backup.h"
#include "updates/tree_copy.h"

namespace velto::updates {
namespace {

using detail::io_failure;

// A file takes whole blocks, and a directory at least one.
constexpr std::uint64_t k_block = 4096;

// Rounds up to a multiple of the block: 1 gives 4096, 4096 stays 4096, 4097 gives 8192, and an
// empty file adds nothing.
std::uint64_t in_blocks(std::uint64_t size) {
    return (size + k_block - 1) / k_block * k_block;
}

}  // namespace

Result<void> check_backup_room(const std::filesystem::path& data_dir,
                               std::uint64_t keep_free_bytes) {
    namespace fs = std::filesystem;
    std::error_code error;
    // Symbolic links are not followed: the backup refuses them anyway.
    fs::recursive_directory_iterator walk(data_dir, error);
    if (error) return io_failure("list", data_dir.native(), error.value());
    // Starts with one block for the set's own directory, so an empty data directory needs 4096
    // bytes.
    unsigned __int128 needed = k_block;
    for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
        if (error) return io_failure("list", data_dir.native(), error.value());
        if (walk.depth() == 0 && walk->path().filename() == k_backups_dir) {
            // Without this the next increment would still descend into the directory.
            walk.disable_recursion_pending();
            continue;
        }
        // The backup stops at the same depth; each level holds a descriptor.
        if (walk.depth() > detail::k_max_depth) {
            return fail(UpdatesError::TooDeep, "the data directory is too deep");
        }
        const auto status = walk->symlink_status(error);
        if (error) return io_failure("read", walk->path().native(), error.value());
        if (fs::is_directory(status)) {
            needed += k_block;
        } else if (fs::is_regular_file(status)) {
            const auto size = walk->file_size(error);
            if (error) {
                return io_failure("read", walk->path().native(), error.value());
            }
            needed += in_blocks(size);
        }
    }
    struct statvfs seen {};
    if (::statvfs(data_dir.c_str(), &seen) != 0) {
        return io_failure("read the free space of", data_dir.native(), errno);
    }
    // `f_bavail` leaves out blocks reserved for privileged users and counts in units of
    // `f_frsize`, not `f_bsize`.
    const auto available = static_cast<unsigned __int128>(seen.f_bavail) * seen.f_frsize;
    if (available < needed + keep_free_bytes) {
        return fail(UpdatesError::NoRoom, "not enough room for a backup of " + data_dir.native());
    }
    return {};
}

}  // namespace velto::updates
