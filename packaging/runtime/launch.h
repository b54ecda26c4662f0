// Running the application in the image: from the mounted image in place of
// the runtime, or unpacked into a temporary folder with the runtime waiting.
#pragma once

#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "squashfs_image.h"

namespace velto::appimage {

struct Invocation {
    // The canonical path of the AppImage file: APPIMAGE.
    std::string appimage;
    // Its file name, which every message of the runtime's starts with.
    std::string name;
    // argv[0] as the runtime was given it: ARGV0.
    std::string argv0;
    // The working directory the runtime started in, when there is one: OWD.
    std::optional<std::string> owd;
    // What AppRun is started with after its own path.
    std::vector<std::string> arguments;
};

// What the runtime changes about signals for itself, given back to AppRun.
struct InheritedSignals {
    struct sigaction child {};
    sigset_t mask{};
};

// Takes SIGCHLD back to its default action, so that the runtime can wait for
// its children whatever it inherited; the inherited state is returned.
[[nodiscard]] InheritedSignals take_signals() noexcept;

// A short form of the AppImage's file name, for folder names.
[[nodiscard]] std::string short_name(const std::string& appimage);

// Mounts the image and executes AppRun in place of this process, which keeps
// its process ID, exit status and signals. A process of its own serves the
// mount until AppRun's process no longer holds the pipe that the runtime
// leaves open for it, and its parent takes the mount down should it die (see
// README.md). Returns only when something failed.
[[nodiscard]] Error run_mounted(const SquashfsImage& image, const Invocation& invocation,
                                const InheritedSignals& inherited);

// Unpacks the image into a private temporary folder, runs AppRun from there
// as a child of the runtime with APPIMAGE_EXTRACT_AND_RUN=1, passes it
// SIGTERM, SIGINT, SIGHUP and SIGQUIT that processes send to the runtime, and
// removes the folder when AppRun has ended. One of those signals during the
// extraction stops it, and AppRun is not started. The status to exit with:
// AppRun's, or 128 plus the number of the signal that ended it or stopped
// the extraction.
[[nodiscard]] Result<int> run_extracted(const SquashfsImage& image, const Invocation& invocation,
                                        const InheritedSignals& inherited);

}  // namespace velto::appimage
