#include "updates/file_contents.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/errno_error.h"

namespace velto::updates::detail {
namespace {

// One kernel copy call moves at most this much, so that even a huge file
// returns to user space now and then.
constexpr size_t k_kernel_chunk = size_t{128} << 20;
// The buffer of the plain read-and-write copy.
constexpr size_t k_buffer_size = size_t{256} << 10;

// The errors with which copy_file_range says it cannot serve this pair of
// files (across file systems, on file systems without support, on kernels
// without the call); the bytes then go through a buffer instead.
bool kernel_copy_refused(int error) {
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

Unexpected<Error> system_failure(int error) {
    return fail(UpdatesError::Io, errno_text(error));
}

class ContentCopy {
public:
    ContentCopy(int source, int destination) : m_source(source), m_destination(destination) {}

    // Copies the bytes from `offset` up to `end`, or to the end of the
    // source when `end` is negative. Both files use the same offsets.
    [[nodiscard]] Result<void> span(off_t offset, off_t end) {
        off_t in_offset = offset;
        off_t out_offset = offset;
        while (end < 0 || in_offset < end) {
            const size_t want = end < 0 ? k_kernel_chunk
                                        : static_cast<size_t>(std::min<off_t>(
                                              end - in_offset, static_cast<off_t>(k_kernel_chunk)));
            if (m_kernel) {
                const ssize_t copied =
                    ::copy_file_range(m_source, &in_offset, m_destination, &out_offset, want, 0);
                if (copied > 0) continue;
                if (copied == 0) return {};  // the end, also of a file that shrank
                if (errno == EINTR) continue;
                if (!kernel_copy_refused(errno)) return system_failure(errno);
                m_kernel = false;
                continue;
            }
            const auto got = buffered_step(in_offset, out_offset, std::min(want, k_buffer_size));
            if (!got) return pass_on(got);
            if (*got == 0) return {};
        }
        return {};
    }

private:
    // Reads once and writes all that was read; gives the count, 0 at the end.
    [[nodiscard]] Result<size_t> buffered_step(off_t& in_offset, off_t& out_offset, size_t want) {
        if (!m_buffer) m_buffer = std::make_unique_for_overwrite<char[]>(k_buffer_size);
        ssize_t got = -1;
        do {
            got = ::pread(m_source, m_buffer.get(), want, in_offset);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return system_failure(errno);
        in_offset += got;
        size_t written = 0;
        while (written < static_cast<size_t>(got)) {
            const ssize_t step = ::pwrite(m_destination, m_buffer.get() + written,
                                          static_cast<size_t>(got) - written, out_offset);
            if (step < 0) {
                if (errno == EINTR) continue;
                return system_failure(errno);
            }
            // A write that takes nothing would otherwise be retried for ever.
            if (step == 0) return system_failure(EIO);
            written += static_cast<size_t>(step);
            out_offset += step;
        }
        return static_cast<size_t>(got);
    }

    int m_source;
    int m_destination;
    bool m_kernel = true;
    std::unique_ptr<char[]> m_buffer;
};

// Copies only the stretches that hold data, then sets the size, which leaves
// the holes in between and at the end as holes.
Result<void> copy_sparse(ContentCopy& copy, int source, int destination, off_t size) {
    off_t offset = 0;
    while (offset < size) {
        const off_t data = ::lseek(source, offset, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // only a hole remains
            return system_failure(errno);
        }
        if (data >= size) break;
        const off_t hole = ::lseek(source, data, SEEK_HOLE);
        if (hole < 0) return system_failure(errno);
        const off_t stretch_end = std::min(hole, size);
        if (auto copied = copy.span(data, stretch_end); !copied) return copied;
        offset = stretch_end;
    }
    if (::ftruncate(destination, size) != 0) return system_failure(errno);
    return {};
}

}  // namespace

Result<void> copy_contents(int source, int destination, const struct stat& source_stat) {
    ContentCopy copy(source, destination);
    // Fewer allocated blocks than the size needs means the file has holes.
    // Copying it byte for byte would fill them, and a large sparse file
    // could then fill the disk.
    const bool has_holes = static_cast<off_t>(source_stat.st_blocks) * 512 < source_stat.st_size;
    if (has_holes) {
        const off_t probe = ::lseek(source, 0, SEEK_DATA);
        if (probe >= 0 || errno == ENXIO) {
            return copy_sparse(copy, source, destination, source_stat.st_size);
        }
        // A file system that cannot tell holes from data gets the plain copy.
        if (errno != EINVAL && errno != EOPNOTSUPP) return system_failure(errno);
    }
    return copy.span(0, -1);
}

namespace {

constexpr std::size_t k_read_chunk = 64 * 1024;

// Closes the descriptor on every way out of the read.
class OpenFile {
public:
    explicit OpenFile(int fd) noexcept : m_fd(fd) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    // close() is not retried on EINTR: on Linux the descriptor is gone either way.
    ~OpenFile() { ::close(m_fd); }
    [[nodiscard]] int get() const noexcept { return m_fd; }

private:
    int m_fd;
};

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_size) {
    // O_NONBLOCK lets a FIFO without a writer open at once; O_NOCTTY keeps a
    // terminal from becoming ours. Symbolic links are followed on purpose, as
    // users may keep their files elsewhere.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_errno(UpdatesError::Io, "cannot open it", errno);
    const OpenFile file(fd);

    // The type is taken from the opened descriptor: a check on the path
    // before opening could be answered by another file than the one read.
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return fail_errno(UpdatesError::Io, "cannot inspect it", errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return fail(UpdatesError::Io, "it is not a regular file");
    }

    // The size is only a hint for the reservation; the limit is enforced on
    // what is actually read, since the file may grow meanwhile. Reading one
    // byte past the limit tells an oversized file from one exactly at it.
    std::string bytes;
    const auto size_hint = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
    bytes.reserve(std::min<std::uint64_t>(size_hint, max_size) + 1);
    while (bytes.size() <= max_size) {
        const std::size_t old_size = bytes.size();
        const std::size_t wanted = std::min(k_read_chunk, max_size + 1 - old_size);
        bytes.resize(old_size + wanted);
        const ssize_t got = ::read(file.get(), bytes.data() + old_size, wanted);
        const int error = errno;
        bytes.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got == 0) return bytes;
        if (got < 0 && error != EINTR) return fail_errno(UpdatesError::Io, "cannot read it", error);
    }
    return fail(UpdatesError::Io, "it is larger than " + std::to_string(max_size) + " bytes");
}

}  // namespace velto::updates::detail
