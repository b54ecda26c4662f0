// File steps shared by the installation procedures: fresh private
// directories in a temporary location and new files written to the disk
// before anyone relies on them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/result.h"
#include "platform/unique_fd.h"
#include "updates/errors.h"

namespace velto::updates::detail {

// The names of the install's working directories start with one of these;
// mkdtemp adds six characters.
inline constexpr std::string_view k_appimage_work_prefix = "velto-appimage-update-";
inline constexpr std::string_view k_deb_work_prefix = "velto-deb-update-";
inline constexpr std::string_view k_rpm_work_prefix = "velto-rpm-update-";

// A directory made by mkdtemp (the prefix followed by six random
// characters), removed with everything in it when its owner goes, unless
// it has been told to keep it. While it lives it holds an exclusive flock
// on the directory, which tells a later run's clean-up that the directory
// is in use; a process that ends lets the lock go with it.
class FreshDir {
public:
    [[nodiscard]] static Result<FreshDir> create(const std::filesystem::path& location,
                                                 std::string_view prefix);
    FreshDir(FreshDir&& other) noexcept;
    FreshDir& operator=(FreshDir&&) = delete;
    FreshDir(const FreshDir&) = delete;
    FreshDir& operator=(const FreshDir&) = delete;
    ~FreshDir();

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    // Leaves the directory on disk: it holds something that must survive.
    void keep() noexcept { m_path.clear(); }

private:
    FreshDir(std::filesystem::path path, UniqueFd lock)
        : m_path(std::move(path)), m_lock(std::move(lock)) {}
    std::filesystem::path m_path;
    UniqueFd m_lock;
};

// Writes every byte to `fd`, retrying short and interrupted writes. A
// failure is Io, its message the system's text.
[[nodiscard]] Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);

// Closes a file that was written to, so that a failure of a delayed write
// is seen. The descriptor is gone afterwards either way.
[[nodiscard]] Result<void> close_written(int fd);

// Creates `path` (which must not exist), writes `bytes` into it, gives it
// exactly the permission bits `mode` and flushes it to the disk.
[[nodiscard]] Result<void> write_new_file(const std::filesystem::path& path,
                                          std::span<const std::uint8_t> bytes, mode_t mode);

// Flushes a directory's entries (a rename in it) to the disk. A failure is
// logged and otherwise dropped: the rename itself has already happened.
void sync_directory(const std::filesystem::path& directory) noexcept;

}  // namespace velto::updates::detail
