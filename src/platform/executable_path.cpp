#include "platform/executable_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errno_error.h"
#include "platform/errors.h"

namespace velto {
namespace {

// The kernel's note on a link in /proc to a file that has been removed.
constexpr std::string_view k_deleted_suffix = " (deleted)";

}  // namespace

Result<std::filesystem::path> running_executable() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) {
            return fail_errno(PlatformError::Io, "could not read /proc/self/exe", errno);
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            std::string path(buffer.data(), static_cast<std::size_t>(length));
            // A program may itself be named with the note; only a name that
            // leads nowhere is the kernel's.
            struct stat seen {};
            if (path.ends_with(k_deleted_suffix) && ::lstat(path.c_str(), &seen) != 0) {
                path.resize(path.size() - k_deleted_suffix.size());
            }
            return std::filesystem::path(std::move(path));
        }
        // readlink fills the whole buffer when the path may have been cut.
        if (buffer.size() >= (std::size_t{1} << 16)) {
            return fail(PlatformError::Io, "the executable's path is too long");
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace velto
