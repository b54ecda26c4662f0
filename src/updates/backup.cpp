#include "updates/backup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>

#include "updates/tree_copy.h"

namespace velto::updates {
namespace {

using detail::io_failure;

constexpr mode_t k_private_mode = 0700;

// Creates `name` in `parent` if it is missing and makes it private. A
// symbolic link in its place is refused: the backup would land wherever the
// link points.
Result<UniqueFd> private_directory(int parent, const char* name, const std::string& shown) {
    if (::mkdirat(parent, name, k_private_mode) != 0 && errno != EEXIST) {
        return io_failure("create", shown, errno);
    }
    UniqueFd directory(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid()) {
        if (errno == ELOOP) return detail::linked_data();
        return io_failure("open", shown, errno);
    }
    if (::fchmod(directory.get(), k_private_mode) != 0) {
        return io_failure("set the permissions of", shown, errno);
    }
    return directory;
}

// Strips trailing slashes, which would make the system follow a link that
// the path names.
std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

Result<std::string> backup_set_name(const timespec& clock) {
    if (clock.tv_nsec < 0 || clock.tv_nsec >= 1'000'000'000) {
        return fail(UpdatesError::Clock, "The system clock gave an invalid time");
    }
    if (clock.tv_sec < 0) {
        return fail(UpdatesError::Clock, "The system clock reads before the Unix epoch");
    }
    // Nanoseconds overflow 64 bits in 2262, so the count is formed in 128.
    __extension__ using Nanoseconds = unsigned __int128;
    Nanoseconds count = static_cast<Nanoseconds>(clock.tv_sec) * 1'000'000'000u +
                        static_cast<Nanoseconds>(clock.tv_nsec);
    char digits[40];
    char* start = digits + sizeof digits;
    do {
        *--start = static_cast<char>('0' + static_cast<int>(count % 10));
        count /= 10;
    } while (count != 0);
    return std::string(start, digits + sizeof digits);
}

Result<std::filesystem::path> backup_data(const std::filesystem::path& data_dir) {
    const std::string data_shown = data_dir.native();
    std::error_code error;
    std::filesystem::create_directories(data_dir, error);
    if (error) return io_failure("create", data_shown, error.value());
    UniqueFd data(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!data.valid()) return io_failure("open", data_shown, errno);

    const std::string backups_name(k_backups_dir);
    const std::string backups_shown = (data_dir / k_backups_dir).native();
    auto backups = private_directory(data.get(), backups_name.c_str(), backups_shown);
    if (!backups) return pass_on(std::move(backups));

    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return io_failure("read", "the clock", errno);
    auto name = backup_set_name(now);
    if (!name) return pass_on(std::move(name));

    // One N names both the working copy and the finished set.
    const std::string partial_name = std::string(k_partial_prefix) + *name;
    const std::string partial_shown = backups_shown + "/" + partial_name;
    auto partial = private_directory(backups->get(), partial_name.c_str(), partial_shown);
    if (!partial) return pass_on(std::move(partial));

    // The listing gets a descriptor of its own, as the stream takes it over.
    UniqueFd listed(::openat(data.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listed.valid()) return io_failure("open", data_shown, errno);
    detail::DirStream listing(::fdopendir(listed.get()));
    if (!listing) return io_failure("list", data_shown, errno);
    (void)listed.release();
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) return io_failure("list", data_shown, errno);
            break;
        }
        const std::string_view entry_name = entry->d_name;
        // Earlier sets stay where they are and out of the new one. Only the
        // top level holds them; the name deeper down is ordinary data.
        if (entry_name == "." || entry_name == ".." || entry_name == k_backups_dir) continue;
        auto copied = detail::copy_tree(data.get(), entry->d_name, partial->get(), entry->d_name,
                                        data_shown + "/" + entry->d_name,
                                        partial_shown + "/" + entry->d_name);
        if (!copied) return pass_on(copied);
    }

    if (::renameat(backups->get(), partial_name.c_str(), backups->get(), name->c_str()) != 0) {
        return io_failure("finish", partial_shown, errno);
    }
    return data_dir / k_backups_dir / *name;
}

Result<void> copy(const std::filesystem::path& source, const std::filesystem::path& destination) {
    const std::string source_path = without_trailing_slashes(source.native());
    const std::string destination_path = without_trailing_slashes(destination.native());
    struct stat seen {};
    if (::fstatat(AT_FDCWD, source_path.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        return io_failure("read the metadata of", source_path, errno);
    }
    if (S_ISDIR(seen.st_mode)) {
        const auto parent = std::filesystem::path(destination_path).parent_path();
        std::error_code error;
        if (!parent.empty()) std::filesystem::create_directories(parent, error);
        if (error) return io_failure("create", parent.native(), error.value());
    }
    return detail::copy_tree(AT_FDCWD, source_path.c_str(), AT_FDCWD, destination_path.c_str(),
                             source_path, destination_path);
}

}  // namespace velto::updates
