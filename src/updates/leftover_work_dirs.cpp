#include "updates/leftover_work_dirs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/errno_error.h"
#include "platform/log.h"
#include "platform/unique_fd.h"
#include "updates/install_files.h"
#include "updates/tree_copy.h"

namespace velto::updates {
namespace {

constexpr std::size_t k_random_length = 6;
// A working directory holds a package and at most one unpacked program; a
// deeper tree is not one the install made, and is left for its owner.
constexpr int k_max_remove_depth = 8;

bool is_mkdtemp_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::chrono::system_clock::time_point changed_at(const struct stat& seen) {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(seen.st_ctim.tv_sec) +
            std::chrono::nanoseconds(seen.st_ctim.tv_nsec)));
}

void log_failure(const std::string& what, int error) {
    log::debug(log::k_updates, "could not remove " + what + ": " + errno_text(error));
}

// Empties the open directory `dir`, never following a symbolic link: every
// step works relative to a descriptor of a directory already checked.
bool remove_contents(int dir, const std::string& shown, int depth) {
    UniqueFd listing(::dup(dir));
    if (!listing.valid()) return false;
    detail::DirStream stream(::fdopendir(listing.get()));
    if (!stream) return false;
    static_cast<void>(listing.release());
    bool removed = true;
    while (const dirent* entry = ::readdir(stream.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat seen {};
        if (::fstatat(dir, entry->d_name, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
            removed = false;
            continue;
        }
        const std::string inner = shown + "/" + std::string(name);
        if (S_ISDIR(seen.st_mode)) {
            UniqueFd child(
                ::openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid() || depth >= k_max_remove_depth ||
                !remove_contents(child.get(), inner, depth + 1) ||
                ::unlinkat(dir, entry->d_name, AT_REMOVEDIR) != 0) {
                removed = false;
            }
        } else if (::unlinkat(dir, entry->d_name, 0) != 0) {
            log_failure(inner, errno);
            removed = false;
        }
    }
    return removed;
}

void remove_if_left_over(int location, const std::string& shown_location, const char* name,
                         std::chrono::system_clock::time_point started) {
    const std::string shown = shown_location + "/" + name;
    struct stat seen {};
    if (::fstatat(location, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(seen.st_mode) || seen.st_uid != ::geteuid()) return;
    // A directory that changed since this process began may belong to a
    // run of this process that has not taken its lock yet.
    if (changed_at(seen) >= started) return;
    UniqueFd dir(::openat(location, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return;
    struct stat opened {};
    if (::fstat(dir.get(), &opened) != 0 || opened.st_dev != seen.st_dev ||
        opened.st_ino != seen.st_ino || opened.st_uid != ::geteuid()) {
        return;
    }
    // A run under way holds the lock; this one stays held until the
    // directory is gone, so no run can take the directory meanwhile.
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) return;
    if (!remove_contents(dir.get(), shown, 0)) return;
    if (::unlinkat(location, name, AT_REMOVEDIR) != 0) {
        log_failure(shown, errno);
        return;
    }
    log::info(log::k_updates, "removed the working directory an earlier update left: " + shown);
}

}  // namespace

bool is_work_dir_name(std::string_view name) {
    for (const std::string_view prefix :
         {detail::k_appimage_work_prefix, detail::k_deb_work_prefix, detail::k_rpm_work_prefix}) {
        if (!name.starts_with(prefix)) continue;
        const std::string_view random = name.substr(prefix.size());
        return random.size() == k_random_length &&
               std::all_of(random.begin(), random.end(), is_mkdtemp_char);
    }
    return false;
}

void remove_leftover_work_dirs(const std::vector<std::filesystem::path>& locations,
                               std::chrono::system_clock::time_point started) {
    for (const auto& location : locations) {
        UniqueFd dir(::open(location.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid()) continue;
        UniqueFd listing(::dup(dir.get()));
        if (!listing.valid()) continue;
        detail::DirStream stream(::fdopendir(listing.get()));
        if (!stream) continue;
        static_cast<void>(listing.release());
        // Names are gathered first: removing entries while the directory is
        // read may make readdir skip or repeat others.
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(stream.get())) {
            if (is_work_dir_name(entry->d_name)) names.emplace_back(entry->d_name);
        }
        for (const auto& name : names) {
            remove_if_left_over(dir.get(), location.native(), name.c_str(), started);
        }
    }
}

}  // namespace velto::updates
