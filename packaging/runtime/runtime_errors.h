// The kinds of failure of the AppImage runtime, and the exit status that
// each ends the runtime with (README.md beside this file lists them).
#pragma once

#include "platform/errno_error.h"
#include "platform/result.h"

namespace velto::appimage {

enum class RuntimeError {
    // The command line asks for an option the runtime does not know.
    Usage,
    // A system call failed: reading the runtime's own file, a folder, a
    // process, writing what is extracted; or the mount's server ended before
    // AppRun could be executed from it.
    Io,
    // No image follows the runtime, or it is truncated or damaged, or it uses
    // a compression the runtime cannot read.
    BadImage,
    // The image holds no AppRun, or AppRun could not be started.
    NoAppRun,
    // FUSE cannot be used here: no /dev/fuse, no fusermount3, or the mount
    // failed.
    NoFuse,
};

inline constexpr int k_status_failure = 1;
inline constexpr int k_status_usage = 2;
inline constexpr int k_status_no_apprun = 125;
inline constexpr int k_status_bad_image = 126;
inline constexpr int k_status_no_fuse = 127;
// A program that died of a signal ends the runtime, where the runtime waits
// for it, with this plus the signal's number, as shells report it.
inline constexpr int k_status_signal_base = 128;

// The exit status the runtime ends with after `error`.
[[nodiscard]] inline int exit_status(const Error& error) {
    const auto kind = error.kind<RuntimeError>();
    if (!kind) return k_status_failure;
    switch (*kind) {
        case RuntimeError::Usage:
            return k_status_usage;
        case RuntimeError::Io:
            return k_status_failure;
        case RuntimeError::BadImage:
            return k_status_bad_image;
        case RuntimeError::NoAppRun:
            return k_status_no_apprun;
        case RuntimeError::NoFuse:
            return k_status_no_fuse;
    }
    return k_status_failure;
}

}  // namespace velto::appimage

template <>
struct velto::ErrorKindDomain<velto::appimage::RuntimeError> {
    static constexpr std::string_view name = "AppImage runtime";
};
