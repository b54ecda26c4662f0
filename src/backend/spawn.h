// Starting the backend process with piped standard input and output.
#pragma once

#include <filesystem>

#include <sys/types.h>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace velto::backend {

struct SpawnedBackend {
    pid_t pid = -1;
    UniqueFd input;   // the write end of the backend's input
    UniqueFd output;  // the read end of the backend's output
};

// Executes `program` by its full path with the arguments "--data" and
// `data_dir` as raw bytes. Standard input and output are new pipes,
// standard error is the null device, the environment and working directory
// are the caller's. The child starts with SIGPIPE at its default and an
// empty signal mask, and inherits no other descriptor. Collecting its exit
// status is the caller's job.
[[nodiscard]] Result<SpawnedBackend> spawn_backend(const std::filesystem::path& program,
                                                   const std::filesystem::path& data_dir);

}  // namespace velto::backend
