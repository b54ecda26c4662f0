/*
 * Collects a package in an anonymous in-memory file and hands it over as a read-only Package.
 * PackageWriter::create makes the file, append fills it up to the limit, and finish seals it and
 * passes the descriptor on, after which the writer accepts nothing more. In both classes a
 * descriptor of -1 marks an object that owns none.
 */
#include "updates/service/package.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace velto::updates::service {
namespace {

std::string describe_errno(int error) {
    return std::generic_category().message(error);
}

}  // namespace

Package::Package(Package&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_data(std::exchange(other.m_data, nullptr)),
      m_size(std::exchange(other.m_size, 0)) {}

Package& Package::operator=(Package&& other) noexcept {
    // Without this test, a self-assignment would release the very data it is to keep.
    if (this != &other) {
        release();
        m_fd = std::exchange(other.m_fd, -1);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

Package::~Package() {
    release();
}

void Package::release() noexcept {
    if (m_data) ::munmap(const_cast<void*>(m_data), m_size);
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_data = nullptr;
    m_size = 0;
}

Result<PackageWriter> PackageWriter::create(std::uint64_t limit) {
    // Without MFD_ALLOW_SEALING the seals in finish would be refused.
    const int fd = ::memfd_create("velto-update-package", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return fail("cannot create memory for the package: " + describe_errno(errno));
    return PackageWriter(fd, limit);
}

PackageWriter::PackageWriter(PackageWriter&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_limit(other.m_limit),
      m_size(other.m_size),
      m_error(other.m_error) {}

PackageWriter::~PackageWriter() {
    if (m_fd >= 0) ::close(m_fd);
}

bool PackageWriter::append(std::string_view bytes) noexcept {
    // m_size stays within m_limit, so the subtraction cannot wrap. With a limit of 10 and 8 bytes
    // stored, 2 more fit, while 3 are refused as a whole.
    if (m_fd < 0 || bytes.size() > m_limit - m_size) return false;
    while (!bytes.empty()) {
        const ssize_t written = ::write(m_fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            m_error = errno;
            return false;
        }
        // write may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(written));
        m_size += static_cast<std::uint64_t>(written);
    }
    return true;
}

std::string PackageWriter::refusal() const {
    if (m_error != 0) return "cannot store the package: " + describe_errno(m_error);
    return "the package is larger than " + std::to_string(m_limit) + " bytes";
}

Result<Package> PackageWriter::finish() {
    if (m_fd < 0) return fail("the package was already taken");
    // From here the destructor no longer closes the descriptor, so each failing path must.
    const int fd = std::exchange(m_fd, -1);
    constexpr int k_seals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    if (::fcntl(fd, F_ADD_SEALS, k_seals) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return fail("cannot seal the package: " + describe_errno(error));
    }
    const auto size = static_cast<std::size_t>(m_size);
    // mmap refuses a length of zero, so an empty package has no mapping.
    if (size == 0) return Package(fd, nullptr, 0);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        const int error = errno;
        ::close(fd);
        return fail("cannot map the package: " + describe_errno(error));
    }
    return Package(fd, data, size);
}

}  // namespace velto::updates::service
