/*
 * Rewrites the package type text in a copy of an executable, and reads it back from one. Both ways
 * load the whole file into memory and locate the marker through the same search, which refuses a
 * file with none or several. The writer then changes only the fixed-length field, so the size and
 * every other offset in the binary stay as they were, and stores the result as a new file.
 */
#include "updates/package_type.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "updates/install_files.h"
#include "updates/package_type_marker.h"
#include "updates/tree_copy.h"

namespace velto::updates {
namespace {

using detail::io_failure;

// The marker as package_type_marker.h lays it out: the prefix, then the
// type's text padded with NUL bytes.
constexpr std::string_view k_prefix = k_package_type_marker_prefix;
// One byte more than the longest text, 31 + 1 = 32, so that a NUL always follows the text.
constexpr std::size_t k_field_size = k_max_package_type_length + 1;
constexpr std::size_t k_marker_size = k_package_type_marker_size;

// An executable larger than this is not one of ours.
constexpr off_t k_max_executable_size = off_t{1} << 30;

bool is_marker_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The explicit test for empty is needed, since std::all_of is true for an empty range.
bool is_valid_value(std::string_view value) {
    return !value.empty() && value.size() <= k_max_package_type_length &&
           std::all_of(value.begin(), value.end(), is_marker_char);
}

// A field holds a valid text padded with NUL bytes to its end. The prefix
// also appears in this file's own search code, followed by a NUL at once;
// requiring a non-empty text tells that copy from the marker.
bool is_marker_field(std::span<const char> field) {
    // A field with no NUL in its 32 bytes is refused. "deb" followed by 29 NULs passes; "deb", a
    // NUL and then any other byte does not.
    const auto end = std::find(field.begin(), field.end(), '\0');
    if (end == field.end()) return false;
    if (!is_valid_value(
            std::string_view(field.data(), static_cast<std::size_t>(end - field.begin())))) {
        return false;
    }
    return std::all_of(end, field.end(), [](char c) { return c == '\0'; });
}

// Reads exactly the size fstat gave. A file that shrinks meanwhile meets an early end and fails;
// bytes appended meanwhile are not read.
Result<std::vector<char>> read_whole(int fd, const struct stat& seen, const std::string& shown) {
    if (!S_ISREG(seen.st_mode)) {
        return fail(UpdatesError::Io, shown + " is not a regular file");
    }
    if (seen.st_size > k_max_executable_size) {
        return fail(UpdatesError::Io, shown + " is too large");
    }
    std::vector<char> bytes(static_cast<std::size_t>(seen.st_size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return io_failure("read", shown, errno);
        }
        if (got == 0) return fail(UpdatesError::Io, shown + " changed while it was read");
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

// The offset of the one marker in an executable's bytes.
Result<std::size_t> find_single_marker(const std::vector<char>& bytes, const std::string& shown) {
    std::vector<std::size_t> found;
    const auto end = bytes.end();
    // Each search resumes one byte after the last hit, so a prefix whose field is rejected cannot
    // hide a later marker.
    for (auto at = std::search(bytes.begin(), end, k_prefix.begin(), k_prefix.end()); at != end;
         at = std::search(at + 1, end, k_prefix.begin(), k_prefix.end())) {
        const auto offset = static_cast<std::size_t>(at - bytes.begin());
        // Prefix and field take 33 + 32 = 65 bytes. With fewer left the field would run past the
        // buffer, and any later hit has still less room, so the search ends.
        if (bytes.size() - offset < k_marker_size) break;
        const std::span<const char> field(bytes.data() + offset + k_prefix.size(), k_field_size);
        if (is_marker_field(field)) found.push_back(offset);
    }
    if (found.size() != 1) {
        return fail(UpdatesError::Marker, shown + " holds " + std::to_string(found.size()) +
                                              " package type markers instead of one");
    }
    return found.front();
}

// `seen` is filled from the open descriptor, not the path, so it describes the same file the bytes
// come from. The writer needs its device, inode and mode.
Result<std::vector<char>> read_executable(const std::filesystem::path& path, struct stat& seen) {
    const std::string shown = path.native();
    UniqueFd input(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid()) return io_failure("open", shown, errno);
    if (::fstat(input.get(), &seen) != 0) return io_failure("read the metadata of", shown, errno);
    return read_whole(input.get(), seen, shown);
}

}  // namespace

Result<void> write_package_type_marker(const std::filesystem::path& source,
                                       const std::filesystem::path& destination,
                                       std::string_view value) {
    if (!is_valid_value(value)) {
        return fail(UpdatesError::InvalidArgument, "A package type must be 1 to " +
                                                       std::to_string(k_max_package_type_length) +
                                                       " characters of a-z, 0-9, '_' and '-'");
    }
    const std::string shown = source.native();
    struct stat seen {};
    auto bytes = read_executable(source, seen);
    if (!bytes) return pass_on(std::move(bytes));
    // Comparing device and inode also catches a destination that is a symbolic or hard link to the
    // source. This must come before the unlink below, which could otherwise remove the source's
    // own name. A destination that cannot be examined, usually because it does not exist yet,
    // passes.
    struct stat existing {};
    if (::stat(destination.c_str(), &existing) == 0 && existing.st_dev == seen.st_dev &&
        existing.st_ino == seen.st_ino) {
        return fail(UpdatesError::InvalidArgument,
                    "The marker is written into a copy, not into " + shown + " itself");
    }

    auto offset = find_single_marker(*bytes, shown);
    if (!offset) return pass_on(std::move(offset));
    char* field = bytes->data() + *offset + k_prefix.size();
    // The whole field is cleared first: "deb" written straight over "appimage" would leave
    // "debimage".
    std::fill(field, field + k_field_size, '\0');
    std::copy(value.begin(), value.end(), field);

    // A file left from an earlier run is replaced, never written through.
    if (::unlink(destination.c_str()) != 0 && errno != ENOENT) {
        return io_failure("replace", destination.native(), errno);
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
    return detail::write_new_file(destination, {data, bytes->size()}, seen.st_mode & 07777);
}

Result<std::string> read_package_type_marker(const std::filesystem::path& executable) {
    struct stat seen {};
    auto bytes = read_executable(executable, seen);
    if (!bytes) return pass_on(std::move(bytes));
    auto offset = find_single_marker(*bytes, executable.native());
    if (!offset) return pass_on(std::move(offset));
    // The string ends at the first NUL, which is_marker_field has already found inside the field.
    const char* field = bytes->data() + *offset + k_prefix.size();
    return std::string(field);
}

}  // namespace velto::updates
