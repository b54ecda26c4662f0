#include "updates/program_path.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/errno_error.h"
#include "platform/executable_path.h"
#include "platform/log.h"
#include "updates/errors.h"

namespace velto::updates {
namespace {

// An absolute path resolved to its canonical form, or empty.
std::filesystem::path canonical_absolute(const char* text) {
    if (text == nullptr || text[0] != '/') return {};
    std::error_code error;
    auto path = std::filesystem::canonical(text, error);
    if (error) return {};
    return path;
}

// Whether `inner` lies below `outer`, comparing whole path components.
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto in = inner.begin();
    for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
        if (out->empty()) continue;  // the empty last part of a trailing slash
        if (in == inner.end() || *in != *out) return false;
    }
    return in != inner.end();
}

}  // namespace

ProgramPath choose_program_path(const char* appimage, const char* appdir,
                                const std::filesystem::path& executable) {
    ProgramPath running{executable, ProgramKind::Executable};
    const auto image = canonical_absolute(appimage);
    if (image.empty()) return running;
    std::error_code error;
    if (!std::filesystem::is_regular_file(image, error)) return running;
    const auto mount = canonical_absolute(appdir);
    if (mount.empty() || mount == mount.root_path()) return running;
    if (!std::filesystem::is_directory(mount, error)) return running;
    // APPIMAGE and APPDIR are inherited by whatever an AppImage starts; only
    // an executable inside the AppImage's own contents is that AppImage.
    if (!lies_inside(executable, mount)) return running;
    return {image, ProgramKind::AppImage};
}

Result<ProgramPath> resolve_program_path() {
    auto executable = running_executable();
    if (!executable) return pass_on(std::move(executable));
    auto chosen = choose_program_path(std::getenv("APPIMAGE"), std::getenv("APPDIR"), *executable);
    if (chosen.kind == ProgramKind::Executable && std::getenv("APPIMAGE") != nullptr) {
        log::debug(log::k_updates, "APPIMAGE is set, but the shell does not run from it");
    }
    return chosen;
}

}  // namespace velto::updates
