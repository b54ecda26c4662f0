// Running the package tools and password dialogs of a Debian or RPM
// install: argument vectors looked up on PATH, never a shell command line.
#pragma once

#include <limits.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "updates/errors.h"

namespace velto::updates::detail {

enum class ChildOutput {
    Inherited,  // the child writes to the shell's standard output
    Captured,   // the child's standard output is collected
};

struct ChildEnd {
    int status = -1;     // the exit status, or -1 when a signal ended the child
    std::string output;  // what a captured child wrote
};

// Input is written into the pipe before the child starts, so it must fit
// the pipe's smallest buffer: the write then never blocks, and a child that
// never reads cannot hold the shell up.
inline constexpr std::size_t k_max_child_input = PIPE_BUF;
// A captured child that writes more than this is ended.
inline constexpr std::size_t k_max_child_output = 4096;

// Starts argv[0] found on PATH with the arguments `argv`, in the shell's
// environment, and waits for it to end. Its standard input holds `input` and
// then ends (empty input: the null device); standard error is the shell's.
// The wait has no time limit: these children ask the user for a password or
// run a package manager, and both take as long as they take. Captured output
// is read until the child ends, not until the pipe closes, so a descendant
// that keeps the pipe open does not hold the wait. Fails with Io when the
// child cannot be started or followed, when the input does not fit or when a
// captured child writes too much.
[[nodiscard]] Result<ChildEnd> run_child(const std::vector<std::string>& argv,
                                         std::string_view input, ChildOutput output);

}  // namespace velto::updates::detail
