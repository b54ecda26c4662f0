// How the start sequence follows, and may end, the package download of a
// start-time update run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velto::updates {

// How far the package of a start-time install has come.
struct DownloadProgress {
    // The version being downloaded, as the release names it.
    std::string version;
    std::uint64_t received = 0;
    // What the whole transfer will be, when the service has said so.
    std::optional<std::uint64_t> total;
};

// What the start sequence watches a start-time run by. `progress` is called
// on the run's worker thread, a few times a second at most, while the
// package downloads. Once `stop` is set (the shell is exiting), the download
// ends promptly, its part is kept for the next start, and the run answers
// as for a failed download.
struct StartRunWatch {
    std::function<void(const DownloadProgress&)> progress;
    std::shared_ptr<const std::atomic<bool>> stop;
};

}  // namespace velto::updates
