// Velto Studio's desktop shell, the executable. It links the C library
// alone, so that it starts on any system and can tell the user what is
// missing when a library the shell needs is: the dynamic loader would
// otherwise end the program with a line only developers understand. It
// reads the package type marker, which the packaging step rewrites in this
// file, and loads the launcher module from the resource directory beside
// its own directory. The launcher module brings GTK and GLib, starts the
// window system and claims the single-instance name; only the instance that
// runs goes on to load the shell module, which brings WebKit.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "main/build_stamp.h"
#include "main/launcher_launch.h"
#include "main/missing_library.h"
#include "updates/package_type_marker.h"

namespace {

// Everything here lives in fixed buffers: the C++ library's strings live in
// its shared object, which this program does without.
using PathBuffer = char[PATH_MAX];

// The launcher module beside this executable, as the launcher module finds
// the shell module: <dir>/../<resource subdir>/<module>. The kernel's
// " (deleted)" note on a replaced executable follows the file's name, so
// the directory is right either way.
bool launcher_module_path(PathBuffer& path) {
    PathBuffer executable;
    const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (length <= 0) return false;
    executable[length] = '\0';
    char* const slash = std::strrchr(executable, '/');
    if (slash == nullptr) return false;
    *slash = '\0';
    const int written =
        std::snprintf(path, sizeof path, "%s/%s", executable, VELTO_LAUNCHER_MODULE_FROM_BIN);
    return written > 0 && static_cast<std::size_t>(written) < sizeof path;
}

int start_failure(const char* problem, const char* detail = nullptr) {
    std::fprintf(stderr, "could not start Velto Studio: %s%s%s\n", problem,
                 detail != nullptr ? ": " : "", detail != nullptr ? detail : "");
    return velto::k_start_failure_status;
}

int foreign_module(const char* path, const char* theirs) {
    std::fprintf(stderr,
                 "could not start Velto Studio: the launcher module %s (%s) does not belong to "
                 "this executable (build %s); reinstall Velto Studio to put the parts of one "
                 "build in place\n",
                 path, theirs, velto::shell_build_id());
    return velto::k_start_failure_status;
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a backend that has gone must fail with an error instead of
    // ending the shell.
    std::signal(SIGPIPE, SIG_IGN);
    velto::LauncherLaunch launch;
    launch.argc = argc;
    launch.argv = argv;
    // The packaging step records the type in this file; the modules have no
    // copy of their own to read.
    launch.package_type = velto::updates::current_package_type();

    PathBuffer path;
    if (!launcher_module_path(path)) {
        return start_failure("cannot find the launcher module beside /proc/self/exe");
    }
    // Global, so that GTK and GLib stay in the program's global scope, as
    // when the executable linked them: lookups in the program as a whole
    // (g_module_open(NULL), GtkBuilder's signal handlers) find them there.
    // Lazy binding, as for the libraries of an executable. The module is
    // never unloaded.
    void* module = ::dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
    if (module == nullptr) {
        const char* problem = velto::loader_problem();
        if (problem == nullptr) return start_failure("cannot load", path);
        if (const auto missing = velto::missing_library(problem, path)) {
            char message[velto::k_library_message_size];
            velto::describe_missing_library(*missing, message);
            std::fprintf(stderr, "%s\n", message);
            return velto::k_start_failure_status;
        }
        return start_failure(problem);
    }
    // The stamp is asked before anything of the module is entered: the
    // hand-over is read as this build wrote it only by a module of this
    // build.
    const auto stamp =
        reinterpret_cast<velto::ModuleStamp>(::dlsym(module, velto::k_launcher_abi_name));
    if (stamp == nullptr) return foreign_module(path, "no build stamp");
    const char* theirs = stamp();
    if (theirs == nullptr || std::strcmp(theirs, velto::shell_build_id()) != 0) {
        char named[256];
        std::snprintf(named, sizeof named, "build %s", theirs != nullptr ? theirs : "unknown");
        return foreign_module(path, named);
    }
    const auto entry =
        reinterpret_cast<velto::LauncherEntry>(::dlsym(module, velto::k_launcher_entry_name));
    if (entry == nullptr) return start_failure(path, "the launcher module has no entry");
    return entry(&launch);
}
