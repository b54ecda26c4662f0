/*
 * Computes the furthest byte that the headers, tables, segments and sections of an ELF file
 * account for. elf_end reads the file header, then the first section header if the counts are kept
 * there, then the program and section header tables. Each offset and size taken from them goes
 * through one check, which refuses a range beyond the file and otherwise raises the running end. A
 * table is checked before it is read, and the first failure ends the work.
 */
#include "elf_end.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime_errors.h"

namespace velto::appimage {
namespace {

// Far more than a linker writes; a header that claims more is damaged.
constexpr std::uint64_t k_max_entries = std::uint64_t{1} << 20;

// Fills the whole buffer or fails, since pread may return fewer bytes than asked. Reading at
// absolute offsets leaves the descriptor's file position alone.
Result<void> read_at(int fd, void* into, std::size_t size, std::uint64_t offset) {
    auto* bytes = static_cast<char*>(into);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got =
            ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0)
            return fail_errno(RuntimeError::Io, "could not read the runtime's ELF header", errno);
        if (got == 0)
            return fail(RuntimeError::BadImage, "the ELF tables reach beyond the end of the file");
        done += static_cast<std::size_t>(got);
    }
    return {};
}

// `offset + count * size`, or nothing when it overflows or passes `limit`.
bool table_end(std::uint64_t offset, std::uint64_t count, std::uint64_t size, std::uint64_t limit,
               std::uint64_t& end) {
    // The numbers come from the file, so both steps are checked: 2^60 entries of 64 bytes would
    // wrap around to a length of 0 and seem to fit.
    std::uint64_t length = 0;
    if (__builtin_mul_overflow(count, size, &length)) return false;
    if (__builtin_add_overflow(offset, length, &end)) return false;
    return end <= limit;
}

}  // namespace

Result<std::uint64_t> elf_end(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return fail_errno(RuntimeError::Io, "could not read the runtime's file", errno);
    }
    const auto file_size = static_cast<std::uint64_t>(status.st_size);
    Elf64_Ehdr header{};
    if (file_size < sizeof header) {
        return fail(RuntimeError::BadImage, "the file is too short to be an ELF file");
    }
    if (auto read = read_at(fd, &header, sizeof header, 0); !read) {
        return pass_on(read);
    }
    // The structures are read as raw bytes and never swapped, so the other byte order would give
    // wrong numbers in every wider field.
    const bool native_order =
        (std::endian::native == std::endian::little && header.e_ident[EI_DATA] == ELFDATA2LSB) ||
        (std::endian::native == std::endian::big && header.e_ident[EI_DATA] == ELFDATA2MSB);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || !native_order) {
        return fail(RuntimeError::BadImage, "the file does not start with a 64-bit ELF header");
    }

    std::uint64_t end = std::max<std::uint64_t>(header.e_ehsize, sizeof header);
    const auto fits = [&](std::uint64_t offset, std::uint64_t count, std::uint64_t size) {
        // table_end can write its result even when it refuses the range, so `end` takes the value
        // only after the check has passed.
        std::uint64_t table = 0;
        if (!table_end(offset, count, size, file_size, table)) return false;
        end = std::max(end, table);
        return true;
    };

    // With very many segments or sections, the first section header holds
    // their numbers.
    Elf64_Shdr first{};
    // The header's counts are 16 bits wide. A file with 70000 sections has e_shnum 0 and the 70000
    // in sh_size of its first section header; a segment count that does not fit is PN_XNUM here
    // and stands in sh_info.
    const bool extended = header.e_shoff != 0 && (header.e_shnum == 0 || header.e_phnum == PN_XNUM);
    if (extended) {
        if (header.e_shentsize != sizeof(Elf64_Shdr) || !fits(header.e_shoff, 1, sizeof first)) {
            return fail(RuntimeError::BadImage, "the ELF section header table is damaged");
        }
        if (auto read = read_at(fd, &first, sizeof first, header.e_shoff); !read) {
            return pass_on(read);
        }
    }

    const std::uint64_t segment_count =
        header.e_phnum == PN_XNUM && extended ? first.sh_info : header.e_phnum;
    if (header.e_phoff != 0 && segment_count != 0) {
        // The count is limited before the vector is allocated, so a damaged header cannot ask for
        // memory without bound. The entry size must match because the table is read as an array of
        // this structure.
        if (header.e_phentsize != sizeof(Elf64_Phdr) || segment_count > k_max_entries ||
            !fits(header.e_phoff, segment_count, sizeof(Elf64_Phdr))) {
            return fail(RuntimeError::BadImage, "the ELF program header table is damaged");
        }
        std::vector<Elf64_Phdr> segments(segment_count);
        if (auto read =
                read_at(fd, segments.data(), segments.size() * sizeof(Elf64_Phdr), header.e_phoff);
            !read) {
            return pass_on(read);
        }
        for (const auto& segment : segments) {
            // p_filesz counts, not p_memsz: memory that is only zero-filled at load time takes no
            // room in the file.
            if (!fits(segment.p_offset, 1, segment.p_filesz)) {
                return fail(RuntimeError::BadImage, "an ELF segment reaches beyond the file");
            }
        }
    }

    const std::uint64_t section_count =
        header.e_shnum == 0 && extended ? first.sh_size : header.e_shnum;
    if (header.e_shoff != 0 && section_count != 0) {
        if (header.e_shentsize != sizeof(Elf64_Shdr) || section_count > k_max_entries ||
            !fits(header.e_shoff, section_count, sizeof(Elf64_Shdr))) {
            return fail(RuntimeError::BadImage, "the ELF section header table is damaged");
        }
        std::vector<Elf64_Shdr> sections(section_count);
        if (auto read =
                read_at(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff);
            !read) {
            return pass_on(read);
        }
        for (const auto& section : sections) {
            // A section such as .bss has a size but no contents in the file; counting it could
            // refuse an intact file or put the end too far.
            if (section.sh_type == SHT_NOBITS) continue;
            if (!fits(section.sh_offset, 1, section.sh_size)) {
                return fail(RuntimeError::BadImage, "an ELF section reaches beyond the file");
            }
        }
    }
    // With 10 program headers at 64 (ending at 624), a last segment ending at 90000 and 30 section
    // headers at 90200, this is 90200 + 30 * 64 = 92120.
    return end;
}

}  // namespace velto::appimage
