// Working directories that earlier update runs left behind. A run removes
// its working directory when it ends; a process that ends during a run (the
// window closed during a download) leaves it, package and all, in the
// system's temporary directory, the user's cache or beside the AppImage.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

namespace velto::updates {

// Whether `name` is one the install gives its working directories: one of
// their prefixes followed by the six characters mkdtemp picks.
[[nodiscard]] bool is_work_dir_name(std::string_view name);

// Removes from each of `locations` the working directories that no run uses
// any more: directories (never a symbolic link, which is not followed) of
// this user, with a working directory's name, last changed before `started`
// and not locked by a run of this or another process. Everything else, and
// every failure, is left alone; failures are logged.
void remove_leftover_work_dirs(const std::vector<std::filesystem::path>& locations,
                               std::chrono::system_clock::time_point started);

}  // namespace velto::updates
