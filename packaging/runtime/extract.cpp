/*
 * Walks a SquashFS image depth first and recreates its entries below an open folder, and removes
 * such a tree again. extract_folder calls itself for folders and hands files, links and FIFOs to
 * helpers that first clear the name they are about to create. Entries are created relative to the
 * descriptor of the folder above, not by a full path, so a link in the target does not redirect
 * them. All levels share one Extraction with the read buffer, the count and the folders met. The
 * first error ends the walk and leaves what was already written in place.
 */
#include "extract.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/unique_fd.h"
#include "runtime_errors.h"

namespace velto::appimage {
namespace {

constexpr std::size_t k_chunk = std::size_t{256} << 10;
// Drops the set-user-ID, set-group-ID and sticky bits: 04755 becomes 0755.
constexpr mode_t k_kept_bits = 0777;
// Deeper than any application needs; it bounds the recursion and the paths
// the extraction builds.
constexpr std::size_t k_max_depth = 256;

// Lives for one extract_image call and only refers to the caller's image and options, which must
// outlast it.
struct Extraction {
    const SquashfsImage& image;
    const ExtractOptions& options;
    // One buffer serves every file in turn, which works because files are extracted one after
    // another.
    std::vector<char> chunk = std::vector<char>(k_chunk);
    std::size_t count = 0;
    // Every folder extracted so far. A folder has one place in a SquashFS
    // image; one met again would be extracted without end, or over and over.
    std::unordered_set<InodeId> folders = {};
};

std::string where(const std::string& prefix) {
    return prefix.empty() ? std::string("its top folder") : prefix;
}

// A name must stay one component inside its folder.
bool safe_name(std::string_view name) {
    // The length 2 keeps the NUL in the searched set; without it the literal would end before the
    // NUL. A name with a NUL inside would be cut short by c_str() and so create a different entry
    // from the one checked.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Unexpected<Error> write_failure(std::string_view what, const std::string& path, int error) {
    return fail_errno(RuntimeError::Io, std::string(what) + " " + path, error);
}

// Called once an entry is complete, so a folder is counted and printed after its contents:
// usr/bin/app, then usr/bin, then usr.
void listed(Extraction& extraction, const std::string& path) {
    ++extraction.count;
    if (extraction.options.listed_under) {
        std::printf("%s/%s\n", extraction.options.listed_under->c_str(), path.c_str());
    }
}

// Clears the way for a new entry `name` that is no folder.
Result<void> clear(int folder, const std::string& name, const std::string& path) {
    // Without AT_REMOVEDIR, unlinkat refuses a folder, so a file, link or FIFO never displaces a
    // folder and its contents. A name that is not there is already clear.
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    if (errno == EISDIR || errno == EPERM) {
        return fail(RuntimeError::Io, "cannot replace the folder " + path + " with a file");
    }
    return write_failure("cannot replace", path, errno);
}

Result<void> write_all(int fd, const char* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return write_failure("cannot write", path, errno);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

Result<void> extract_file(Extraction& extraction, int folder, const DirEntry& entry,
                          const std::string& path, mode_t mode) {
    if (auto cleared = clear(folder, entry.name, path); !cleared) return cleared;
    // O_EXCL makes this fail if the name is taken again after clear, instead of writing into what
    // is there. The file stays private to its owner until the contents are complete.
    UniqueFd file(::openat(folder, entry.name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return write_failure("cannot create", path, errno);
    // The offset moves by what was really read, so a short read is no problem; only a read of 0
    // bytes ends the file. If reads fill the buffer, a 600 KiB file takes reads at 0, 256 and 512
    // KiB, then an empty one.
    for (std::uint64_t offset = 0;;) {
        auto got = extraction.image.read(entry.inode, offset, extraction.chunk);
        if (!got) return fail(std::move(got).error(), "cannot extract " + path);
        if (*got == 0) break;
        if (auto written = write_all(file.get(), extraction.chunk.data(), *got, path); !written) {
            return written;
        }
        offset += *got;
    }
    // Unlike the mode given to openat, fchmod is not reduced by the umask.
    if (::fchmod(file.get(), mode & k_kept_bits) != 0) {
        return write_failure("cannot set the permissions of", path, errno);
    }
    // Some file systems report a failed write only at close, so the result is checked here.
    // release() gives up ownership first, so that the descriptor is not closed twice.
    if (::close(file.release()) != 0) return write_failure("cannot write", path, errno);
    return {};
}

Result<void> extract_link(Extraction& extraction, int folder, const DirEntry& entry,
                          const std::string& path) {
    // The target is read before the name is cleared, so a link that cannot be read leaves the
    // existing entry alone. The text is stored unchanged, wherever it points.
    auto target = extraction.image.read_link(entry.inode);
    if (!target) return fail(std::move(target).error(), "cannot extract " + path);
    if (auto cleared = clear(folder, entry.name, path); !cleared) return cleared;
    if (::symlinkat(target->c_str(), folder, entry.name.c_str()) != 0) {
        return write_failure("cannot create the link", path, errno);
    }
    return {};
}

Result<void> extract_fifo(int folder, const DirEntry& entry, const std::string& path, mode_t mode) {
    if (auto cleared = clear(folder, entry.name, path); !cleared) return cleared;
    if (::mkfifoat(folder, entry.name.c_str(), mode & k_kept_bits) != 0) {
        return write_failure("cannot create the FIFO", path, errno);
    }
    return {};
}

// Opens the folder `name` in `folder`, made when it is not there and
// replacing whatever else is in its place. Whether it was made here.
Result<std::pair<UniqueFd, bool>> open_folder(int folder, const std::string& name,
                                              const std::string& path) {
    // Creating first and looking only on EEXIST leaves no gap between a check and the creation.
    // The mode lets the owner fill the folder whatever permissions the image gives it.
    bool made = ::mkdirat(folder, name.c_str(), 0700) == 0;
    if (!made) {
        if (errno != EEXIST) return write_failure("cannot create the folder", path, errno);
        struct stat status {};
        if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return write_failure("cannot read", path, errno);
        }
        // The status is that of the entry itself, so a link to a folder counts as no folder here
        // and is replaced, not entered.
        if (!S_ISDIR(status.st_mode)) {
            if (::unlinkat(folder, name.c_str(), 0) != 0) {
                return write_failure("cannot replace", path, errno);
            }
            if (::mkdirat(folder, name.c_str(), 0700) != 0) {
                return write_failure("cannot create the folder", path, errno);
            }
            made = true;
        }
    }
    UniqueFd opened(
        ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened.valid()) return write_failure("cannot open the folder", path, errno);
    // Filled first, given the image's permissions last.
    if (!made && ::fchmod(opened.get(), S_IRWXU) != 0) {
        return write_failure("cannot set the permissions of", path, errno);
    }
    return std::pair<UniqueFd, bool>(std::move(opened), made);
}

// Extracts the entries of the image's folder `inode` into `folder`; whether
// any was extracted.
Result<bool> extract_folder(Extraction& extraction, InodeId inode, int folder,
                            const std::string& prefix, std::size_t depth) {
    if (!extraction.folders.insert(inode).second) {
        return fail(RuntimeError::BadImage,
                    "the image is damaged: " + where(prefix) +
                        " is a folder met before, which would be extracted without end");
    }
    // The top folder has depth 0, so 256 levels below it pass and the next one fails. Each level
    // keeps its folder's descriptor open while it goes deeper, so the limit bounds those as well.
    if (depth > k_max_depth) {
        return fail(RuntimeError::BadImage,
                    "the image is damaged: its folders are nested more than " +
                        std::to_string(k_max_depth) + " deep");
    }
    auto entries = extraction.image.list(inode);
    if (!entries) return pass_on(std::move(entries));
    bool any = false;
    for (const DirEntry& entry : *entries) {
        if (!safe_name(entry.name)) {
            return fail(RuntimeError::BadImage,
                        "the image holds an entry named \"" + entry.name + "\" in " +
                            where(prefix) + ", which would leave the folder it is extracted to");
        }
        const std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
        const auto& pattern = extraction.options.pattern;
        const bool matches = !pattern || ::fnmatch(pattern->c_str(), path.c_str(), 0) == 0;
        // A folder that does not match is still entered, because something below it may match.
        if (entry.type != S_IFDIR && !matches) continue;
        auto attributes = extraction.image.attributes(entry.inode);
        if (!attributes) return fail(std::move(attributes).error(), "cannot extract " + path);
        const mode_t mode = attributes->st_mode;
        Result<void> done;
        switch (entry.type) {
            case S_IFDIR: {
                auto opened = open_folder(folder, entry.name, path);
                if (!opened) return pass_on(std::move(opened));
                auto& [child, made] = *opened;
                auto below = extract_folder(extraction, entry.inode, child.get(), path, depth + 1);
                if (!below) return below;
                // With the pattern `*.png`, a folder usr/lib without a match below it was created
                // only to look inside. It is removed again if it was made here; one that was there
                // before stays.
                if (!matches && !*below) {
                    child.reset();
                    if (made) (void)::unlinkat(folder, entry.name.c_str(), AT_REMOVEDIR);
                    continue;
                }
                // Set after the contents, because a folder that is 0555 in the image would refuse
                // new entries to an ordinary user.
                if (::fchmod(child.get(), mode & k_kept_bits) != 0) {
                    return write_failure("cannot set the permissions of", path, errno);
                }
                break;
            }
            case S_IFREG:
                done = extract_file(extraction, folder, entry, path, mode);
                break;
            case S_IFLNK:
                done = extract_link(extraction, folder, entry, path);
                break;
            case S_IFIFO:
                done = extract_fifo(folder, entry, path, mode);
                break;
            default:
                std::fprintf(stderr, "%s: not extracted: device files and sockets are left out\n",
                             path.c_str());
                // Skips the count and `any`, so a folder that matches no pattern and holds only
                // such entries is dropped as well.
                continue;
        }
        if (!done) return pass_on(done);
        listed(extraction, path);
        any = true;
    }
    return any;
}

// Removes `name` in `folder`, with everything in it when it is a folder.
void remove_entry(int folder, const std::string& name) noexcept {
    // Errors are passed over throughout: what cannot be removed stays, and so do the folders above
    // it, since only an empty folder can be removed.
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(status.st_mode)) {
        (void)::unlinkat(folder, name.c_str(), 0);
        return;
    }
    // Its entries can only be listed and removed with these permissions.
    (void)::fchmodat(folder, name.c_str(), S_IRWXU, 0);
    const int opened =
        ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened >= 0) {
        // The names are collected before anything is removed, because changing a folder while
        // readdir walks it makes the listing unreliable.
        std::vector<std::string> names;
        // On success the listing owns the descriptor and closedir closes it; only on failure is it
        // closed separately.
        if (DIR* listing = ::fdopendir(opened)) {
            try {
                while (const dirent* entry = ::readdir(listing)) {
                    const std::string_view entry_name = entry->d_name;
                    if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
                }
            } catch (...) {
                // Out of memory: what was listed goes, the rest stays.
            }
            for (const auto& inner : names) remove_entry(::dirfd(listing), inner);
            ::closedir(listing);
        } else {
            ::close(opened);
        }
    }
    (void)::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

Result<std::size_t> extract_image(const SquashfsImage& image, int target,
                                  const ExtractOptions& options) {
    Extraction extraction{image, options};
    auto extracted = extract_folder(extraction, image.root(), target, "", 0);
    if (!extracted) return pass_on(std::move(extracted));
    return extraction.count;
}

void remove_tree(const std::string& path) noexcept {
    // Splits the path at its last slash: /tmp/app gives /tmp and app, and /app gives / and app.
    // The path must hold a slash and must not end with one.
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) remove_entry(folder.get(), path.substr(slash + 1));
}

}  // namespace velto::appimage
