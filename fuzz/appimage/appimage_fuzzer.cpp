// The AppImage runtime's reading of a SquashFS image: the checks of the
// superblock and the tables, then everything the mount and the extraction
// read, for every entry: attributes, listings, lookups, link targets and
// file contents (into memory; nothing is written to disk).
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "squashfs_image.h"

namespace {

using velto::appimage::InodeId;
using velto::appimage::SquashfsImage;

// Bounds what a claimed size or a deep tree costs one input.
constexpr std::size_t k_max_depth = 32;
constexpr std::uint64_t k_read_budget = std::uint64_t{4} << 20;

struct Walk {
    const SquashfsImage& image;
    std::unordered_set<InodeId> folders = {};
    std::vector<char> buffer = std::vector<char>(std::size_t{64} << 10);
    std::uint64_t budget = k_read_budget;
};

void read_file(Walk& walk, InodeId inode, std::uint64_t size) {
    // From the start on, then once from the middle, as a reader of the
    // mount may.
    for (std::uint64_t offset = 0; offset < size && walk.budget > 0;) {
        auto got = walk.image.read(inode, offset, walk.buffer);
        if (!got || *got == 0) return;
        offset += *got;
        walk.budget -= std::min<std::uint64_t>(walk.budget, *got);
    }
    if (size > 1) (void)walk.image.read(inode, size / 2 + 1, walk.buffer);
}

void visit(Walk& walk, InodeId folder, std::size_t depth) {
    if (depth > k_max_depth || !walk.folders.insert(folder).second) return;
    auto entries = walk.image.list(folder);
    if (!entries) return;
    for (const auto& entry : *entries) {
        (void)walk.image.lookup(folder, entry.name);
        auto attributes = walk.image.attributes(entry.inode);
        if (!attributes) continue;
        if (S_ISDIR(attributes->st_mode)) {
            visit(walk, entry.inode, depth + 1);
        } else if (S_ISLNK(attributes->st_mode)) {
            (void)walk.image.read_link(entry.inode);
        } else if (S_ISREG(attributes->st_mode)) {
            read_file(walk, entry.inode, static_cast<std::uint64_t>(attributes->st_size));
        }
    }
}

}  // namespace

// libsquashfuse reads the index of an image's extended attribute table and
// never frees it again; that is its leak, not one of ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:sqfs_table_init\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velto::UniqueFd file(::memfd_create("image", MFD_CLOEXEC));
    if (!file.valid()) return 0;
    for (std::size_t written = 0; written < size;) {
        const ssize_t got = ::write(file.get(), data + written, size - written);
        if (got <= 0) return 0;
        written += static_cast<std::size_t>(got);
    }
    auto image = SquashfsImage::open(std::move(file), 0);
    if (!image) return 0;
    (void)image->summary();
    Walk walk{*image};
    visit(walk, image->root(), 0);
    return 0;
}
