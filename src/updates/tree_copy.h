// The recursive copy behind a backup. Every step works relative to an open
// directory and never follows a symbolic link, so nothing swapped into the
// tree while it is copied can lead the copy outside it.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"
#include "platform/unique_fd.h"
#include "updates/errors.h"

namespace velto::updates::detail {

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// How deep the copy descends below the entry it starts at. Each level holds
// two descriptors open, so an unbounded depth would let a hostile tree
// exhaust the whole process's descriptors.
inline constexpr int k_max_depth = 128;

// Copies the entry `source_name` of the directory `source_dir` to
// `destination_name` in `destination_dir` (either directory may be
// AT_FDCWD). The shown paths name the two entries in error messages.
[[nodiscard]] Result<void> copy_tree(int source_dir, const char* source_name, int destination_dir,
                                     const char* destination_name, std::string source_shown,
                                     std::string destination_shown);

// The refusal of data reached through a symbolic link, which a backup
// never follows.
[[nodiscard]] Unexpected<Error> linked_data();

// "Could not <what> <path>: <the system's text for error>", as an error of
// `kind`.
[[nodiscard]] Unexpected<Error> io_failure(std::string_view what, std::string_view path, int error,
                                           UpdatesError kind = UpdatesError::Io);

}  // namespace velto::updates::detail
