// The copy of the user's data taken before an update is installed, so that
// the data survives a failed installation.
#pragma once

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "updates/errors.h"

namespace velto::updates {

// The directory inside the data directory that holds the backup sets. It is
// never copied into a new set.
inline constexpr std::string_view k_backups_dir = "update-backups";

// The prefix of a set that is still being copied; the finished set drops it.
inline constexpr std::string_view k_partial_prefix = ".partial-";

// Copies everything in `data_dir` except `update-backups` into a new set
// `data_dir`/update-backups/N, N being the nanoseconds since the Unix epoch
// at the start. The set is built as .partial-N and renamed only once the
// whole copy has succeeded, so a set with a final name is always complete.
// A failed backup leaves its working copy behind. Returns the set's path.
// A symbolic link anywhere in the data fails it with LinkedData, a tree
// deeper than the copy descends with TooDeep, a failed system call with Io.
[[nodiscard]] Result<std::filesystem::path> backup_data(const std::filesystem::path& data_dir);

// Whether the file system holding `data_dir` has room for one more backup
// set and keeps `keep_free_bytes` free besides: a backup that fills the disk
// would make the user's next save fail. The size counted is what a backup
// copies: everything in `data_dir` except `update-backups`. NoRoom when
// there is not.
[[nodiscard]] Result<void> check_backup_room(const std::filesystem::path& data_dir,
                                             std::uint64_t keep_free_bytes);

// Copies one entry of any kind from `source` to `destination`, recursing
// into directories. Directories in the copy get mode 0700 (missing parents
// are created); files keep their own permission bits. Sockets, FIFOs and
// device nodes hold no data to keep and are skipped without being opened.
// Call it qualified: with path arguments, std::filesystem::copy is found too.
[[nodiscard]] Result<void> copy(const std::filesystem::path& source,
                                const std::filesystem::path& destination);

// The name of a backup set taken at `clock`: the nanoseconds since the Unix
// epoch in decimal. A clock before the epoch gives no name (Clock).
[[nodiscard]] Result<std::string> backup_set_name(const timespec& clock);

}  // namespace velto::updates
