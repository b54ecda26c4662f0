// Which file a restart starts and an AppImage update replaces.
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace velto::updates {

enum class ProgramKind {
    AppImage,    // the AppImage file the shell was started from
    Executable,  // the shell's executable itself
};

struct ProgramPath {
    std::filesystem::path path;
    ProgramKind kind = ProgramKind::Executable;
};

// Resolves the program path from APPIMAGE, APPDIR and /proc/self/exe. Call
// it once at start-up and keep the answer: after a Debian or RPM install
// has replaced the executable, /proc/self/exe names the old, deleted file,
// and starting that would bring the old version back.
[[nodiscard]] Result<ProgramPath> resolve_program_path();

// The decision behind resolve_program_path, given the two environment
// values (null when unset) and the running executable's path. APPIMAGE is
// taken only when the shell really runs from that AppImage: it must be an
// absolute path to an existing regular file, and APPDIR, where the
// AppImage's contents are mounted, must be an absolute path to a directory
// that contains the running executable. The AppImage path comes back
// canonical, so that an update replaces the file and not a link to it.
[[nodiscard]] ProgramPath choose_program_path(const char* appimage, const char* appdir,
                                              const std::filesystem::path& executable);

}  // namespace velto::updates
