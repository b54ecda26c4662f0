// The built executable started on a system where a library the shell needs
// is missing or broken, as a user would start it: it ends with status 101
// and a message that names the library and the packages to install, never
// with the dynamic loader's "error while loading shared libraries". GTK is
// needed by the launcher module, which the executable loads; WebKitGTK by
// the shell module, which the launcher module loads once the window system
// runs and the single-instance name is held.
//
// Each start runs in a mount namespace of its own, where the library is
// taken away: removed from an overlay of its directory, or replaced by an
// empty file. The system outside sees nothing of it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace velto {
namespace {

using testing::Process;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

enum class TakenAway { Removed, Emptied };

// Takes the library `$3` in the directory `$2` away, using the directory
// `$1` for scratch, then runs the rest of the command line.
constexpr const char* k_take_away = R"(set -e
scratch=$1 dir=$2 soname=$3 how=$4
shift 4
case $how in
  removed)
    mount -t tmpfs tmpfs "$scratch"
    mkdir "$scratch/upper" "$scratch/work"
    mount -t overlay overlay \
      -o "lowerdir=$dir,upperdir=$scratch/upper,workdir=$scratch/work" "$dir"
    rm "$dir/$soname" ;;
  emptied)
    : > "$scratch/empty"
    mount --bind "$scratch/empty" "$dir/$soname" ;;
esac
exec "$@"
)";

// A mount namespace of its own for what follows: root makes one directly,
// anyone else inside a user namespace of their own.
std::vector<std::string> private_mounts() {
    if (::geteuid() == 0) return {"/usr/bin/unshare", "--mount", "--"};
    return {"/usr/bin/unshare", "--map-root-user", "--mount", "--"};
}

// The directory the loader takes `soname` from, with symbolic links
// resolved, so that a mount there is one the loader meets.
std::filesystem::path library_directory(const char* soname) {
    void* library = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) return {};
    link_map* map = nullptr;
    if (::dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return {};
    return std::filesystem::canonical(std::filesystem::path(map->l_name).parent_path());
}

class MissingLibraryStart : public ::testing::Test {
protected:
    void SetUp() override {
        testing::TempDir probe;
        auto argv = private_mounts();
        argv.insert(argv.end(),
                    {"/bin/sh", "-c", "mount -t tmpfs tmpfs \"$1\"", "sh", probe.path().string()});
        Process allowed(argv, {}, probe.path());
        if (allowed.wait() != 0) {
            GTEST_SKIP() << "this user may not make a mount namespace of its own: "
                         << allowed.errors();
        }
    }

    // Starts the executable with `soname` taken away, and waits for its end.
    struct Ended {
        std::optional<int> status;
        std::string output;
        std::string errors;
    };
    Ended start_without(const char* soname, TakenAway how) {
        const auto directory = library_directory(soname);
        EXPECT_FALSE(directory.empty()) << soname << " is not installed here";
        testing::TempDir dir;
        const auto scratch = dir.path() / "scratch";
        std::filesystem::create_directory(scratch);
        auto argv = private_mounts();
        argv.insert(argv.end(),
                    {"/bin/sh", "-c", k_take_away, "sh", scratch.string(), directory.string(),
                     soname, how == TakenAway::Removed ? "removed" : "emptied", VELTO_DESKTOP_BIN});
        // The loader's words come in the locale's language, which the
        // message must not depend on: GTK sets the locale from these before
        // the shell module is loaded.
        const std::map<std::string, std::string> environment{
            {"HOME", dir.path().string()},
            {"XDG_DATA_HOME", (dir.path() / "data").string()},
            {"LANGUAGE", "de"},
            {"LC_ALL", "C.UTF-8"},
        };
        Process started(argv, environment, dir.path());
        Ended ended;
        ended.status = started.wait();
        ended.output = started.output();
        ended.errors = started.errors();
        return ended;
    }
};

TEST_F(MissingLibraryStart, NamesTheLibraryAndWhatToInstall) {
    const struct {
        const char* label;
        const char* soname;
        // How the message names it, and its Debian and Fedora packages.
        const char* named;
        const char* debian;
        const char* fedora;
    } libraries[] = {
        {"GTK, which the launcher module needs", "libgtk-3.so.0", "GTK 3 (libgtk-3.so.0)",
         "libgtk-3-0", "gtk3"},
        {"WebKitGTK, which the shell module needs", "libwebkit2gtk-4.1.so.0",
         "WebKitGTK 4.1 (libwebkit2gtk-4.1.so.0)", "libwebkit2gtk-4.1-0", "webkit2gtk4.1"},
    };
    const struct {
        const char* label;
        TakenAway how;
        const char* said;
    } ways[] = {
        {"removed", TakenAway::Removed, "which is not installed"},
        {"emptied", TakenAway::Emptied, "cannot be loaded"},
    };
    for (const auto& library : libraries) {
        SCOPED_TRACE(library.label);
        for (const auto& way : ways) {
            SCOPED_TRACE(way.label);
            const auto ended = start_without(library.soname, way.how);
            EXPECT_EQ(ended.status, 101) << ended.errors;
            EXPECT_TRUE(contains(ended.errors, std::string("Velto Studio needs ") + library.named))
                << ended.errors;
            EXPECT_TRUE(contains(ended.errors, way.said)) << ended.errors;
            EXPECT_TRUE(contains(ended.errors, library.debian)) << ended.errors;
            EXPECT_TRUE(contains(ended.errors, library.fedora)) << ended.errors;
            EXPECT_FALSE(contains(ended.errors, "error while loading shared libraries"))
                << ended.errors;
            EXPECT_EQ(ended.output, "");
        }
    }
}

}  // namespace
}  // namespace velto
