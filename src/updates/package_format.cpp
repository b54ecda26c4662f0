/*
 * Tells from a package's own bytes whether it fits the procedure that will install it. Debian and
 * RPM packages are judged by a 68-byte head, the latter by file size too; other types must be an
 * ELF file or a gzip archive whose AppImage is one. Refusals come back as PackageFormat, and a
 * wrong Debian package is also logged.
 */
#include "updates/package_format.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "platform/errno_error.h"
#include "platform/log.h"
#include "updates/package_archive.h"

namespace velto::updates {
namespace {

constexpr std::string_view k_ar_magic = "!<arch>\n";
constexpr std::size_t k_ar_header_size = 60;
constexpr std::string_view k_debian_member = "debian-binary";
constexpr std::uint8_t k_rpm_magic[] = {0xED, 0xAB, 0xEE, 0xDB};
constexpr std::uint64_t k_min_rpm_size = 97;
constexpr std::uint8_t k_elf_magic[] = {0x7F, 'E', 'L', 'F'};
// 8 bytes of archive magic and the 60-byte header of the first member: 68 bytes, enough for each
// head check here.
constexpr std::size_t k_head_size = k_ar_magic.size() + k_ar_header_size;

// The size comparison comes first because std::equal would otherwise read past the end of a short
// `bytes`.
bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// The first bytes of the file, as many as it has up to the buffer's size.
std::span<const std::uint8_t> read_head(int fd, std::span<std::uint8_t> buffer) {
    // pread may give fewer bytes than asked for, so the loop goes on until the buffer is full. End
    // of file and a read error both just end it: the caller sees a short head, which then fails
    // the format checks. The descriptor's file offset stays where it was.
    std::size_t have = 0;
    while (have < buffer.size()) {
        const ssize_t got =
            ::pread(fd, buffer.data() + have, buffer.size() - have, static_cast<off_t>(have));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    return buffer.first(have);
}

Result<void> check_appimage(int fd) {
    std::array<std::uint8_t, k_head_size> buffer{};
    if (starts_with(read_head(fd, buffer), k_elf_magic)) return {};
    if (!detail::starts_with_gzip(fd)) {
        return fail(UpdatesError::PackageFormat,
                    "the package is neither an ELF file nor an archive");
    }
    auto reader = detail::open_package_archive(fd);
    if (!reader) return pass_on(reader);
    if (detail::next_appimage_entry(reader->get()) == nullptr) {
        return fail(UpdatesError::PackageFormat, "the archive holds no AppImage");
    }
    // Reads from the entry that next_appimage_entry stopped at. An entry shorter than four bytes,
    // or a read error, leaves `have` below 4 and so fails the comparison.
    std::array<std::uint8_t, sizeof k_elf_magic> head{};
    std::size_t have = 0;
    while (have < head.size()) {
        const la_ssize_t got =
            archive_read_data(reader->get(), head.data() + have, head.size() - have);
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    if (!starts_with(std::span(head).first(have), k_elf_magic)) {
        return fail(UpdatesError::PackageFormat, "the archive's AppImage is not an ELF file");
    }
    return {};
}

}  // namespace

bool looks_like_deb(std::span<const std::uint8_t> head) {
    // Guarantees the fixed offsets used below, up to header bytes 58 and 59, which are file bytes
    // 66 and 67.
    if (head.size() < k_head_size) return false;
    const std::string_view text(reinterpret_cast<const char*>(head.data()), k_head_size);
    if (!text.starts_with(k_ar_magic)) return false;
    const std::string_view header = text.substr(k_ar_magic.size());
    // The member name fills 16 bytes, padded with spaces, and may carry the
    // "/" that GNU ar puts after a name; the header ends with "`\n".
    const std::string_view name = header.substr(0, 16);
    // The name takes 13 of the 16 bytes. The three left may be "   " or "/  ", while "-x " names
    // another member and is refused.
    if (!name.starts_with(k_debian_member)) return false;
    std::string_view rest = name.substr(k_debian_member.size());
    if (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.find_first_not_of(' ') != std::string_view::npos) return false;
    return header.substr(58, 2) == "`\n";
}

bool looks_like_rpm(std::span<const std::uint8_t> head, std::uint64_t size) {
    return size >= k_min_rpm_size && starts_with(head, k_rpm_magic);
}

Result<void> check_package_format(PackageType type, int fd) {
    std::array<std::uint8_t, k_head_size> buffer{};
    switch (type) {
        case PackageType::Deb:
            if (!looks_like_deb(read_head(fd, buffer))) {
                log::warning(log::k_updates, "update is not a valid deb package");
                return fail(UpdatesError::PackageFormat, "invalid deb package format");
            }
            return {};
        case PackageType::Rpm: {
            struct stat seen {};
            if (::fstat(fd, &seen) != 0) {
                return fail_errno(UpdatesError::Io, "cannot read the package's size", errno);
            }
            // The size has to come from fstat: the head is capped at 68 bytes, below the 97
            // required.
            if (!looks_like_rpm(read_head(fd, buffer), static_cast<std::uint64_t>(seen.st_size))) {
                return fail(UpdatesError::PackageFormat, "invalid rpm package format");
            }
            return {};
        }
        case PackageType::AppImage:
        case PackageType::Msi:
        case PackageType::Nsis:
        case PackageType::Unknown:
            break;
    }
    return check_appimage(fd);
}

}  // namespace velto::updates
