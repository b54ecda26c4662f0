// The AppImage runtime: the ELF program at the start of an AppImage, which
// mounts the SquashFS image that follows it and runs the AppRun inside.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elf_end.h"
#include "extract.h"
#include "launch.h"
#include "platform/unique_fd.h"
#include "runtime_errors.h"
#include "squashfs_image.h"

// Where an AppImage keeps its update information and its signature: room
// that tools fill in after the build, zeros until then.
[[gnu::section(".upd_info"), gnu::used]] char velto_appimage_update_information[1024] = {};
// Nothing in this file reads these arrays, so `gnu::used` is what keeps the compiler from dropping
// them. A section of its own gives each a name that a tool can find it by.
[[gnu::section(".sha256_sig"), gnu::used]] char velto_appimage_signature[1024] = {};

namespace velto::appimage {
namespace {

// A first argument that starts with this belongs to the runtime even when it names no known
// option: it then ends with status 2 and does not reach AppRun.
constexpr std::string_view k_option_prefix = "--appimage-";
constexpr const char* k_extract_folder = "squashfs-root";

void print_help(const std::string& name) {
    std::printf(
        "Usage: %s [ARGUMENT...]\n"
        "Mounts the application image inside this file read-only with FUSE, runs its AppRun\n"
        "with the arguments given and ends with its exit status. These options are only\n"
        "taken as the first argument:\n"
        "  --appimage-extract [PATTERN]  unpack the image (or the paths inside it that match the\n"
        "                                fnmatch(3) PATTERN, with their folders) to ./%s\n"
        "  --appimage-extract-and-run [ARGUMENT...]\n"
        "                                unpack the image into a temporary folder, run AppRun "
        "from\n"
        "                                there without FUSE and remove the folder afterwards (the\n"
        "                                same as setting APPIMAGE_EXTRACT_AND_RUN=1)\n"
        "  --appimage-offset             print where the image starts in this file\n"
        "  --appimage-version            print the runtime's version\n"
        "  --appimage-help               print this text\n"
        "AppRun finds APPIMAGE (this file), APPDIR (the mounted image), OWD (the working\n"
        "directory at start) and ARGV0 (the name it was started by) in its environment.\n"
        "Exit status: AppRun's (a shell shows 128+N when it died of signal N), or\n"
        "  1 a failure of the runtime's own, such as a file it could not write,\n"
        "  2 an unknown --appimage- option,\n"
        "  125 the image holds no AppRun, or AppRun could not be started,\n"
        "  126 the image is missing, truncated or damaged,\n"
        "  127 FUSE is not available or the mount failed.\n",
        name.c_str(), k_extract_folder);
}

// Returns the exit status as well as printing, so that a failing step in run() can end with
// `return report(...)`.
int report(const std::string& name, const Error& error) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), error.message.c_str());
    if (error.is(RuntimeError::NoFuse)) {
        std::fprintf(stderr,
                     "%s: to run it without FUSE, start it with --appimage-extract-and-run, or "
                     "set APPIMAGE_EXTRACT_AND_RUN=1 (it is then unpacked into a temporary folder "
                     "first).\n",
                     name.c_str());
    }
    return exit_status(error);
}

// The path of the running file with links resolved, or an empty string if neither call can tell
// it; run() then calls itself "AppImage" in its messages.
std::string own_path() {
    char resolved[PATH_MAX];
    if (::realpath("/proc/self/exe", resolved) != nullptr) return resolved;
    // A file that is gone since it was started keeps the name it had.
    const ssize_t length = ::readlink("/proc/self/exe", resolved, sizeof resolved - 1);
    // readlink() writes no NUL, so the length it returns ends the string; 0 and -1 both give an
    // empty one.
    return length > 0 ? std::string(resolved, static_cast<std::size_t>(length)) : std::string();
}

// The buffer doubles for as long as getcwd() finds it too small. Other errors, such as a working
// directory that was removed, give nullopt, which run() passes on in the invocation instead of
// failing.
std::optional<std::string> working_directory() {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
        if (errno != ERANGE) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

// Opens /dev/null as each of standard input, output and error that is
// closed. Otherwise the runtime's own file, or a pipe of its, would become
// that descriptor and be handed on: the mount's server puts /dev/null over
// them, and AppRun reads and writes them. 0, or why /dev/null did not open.
int open_standard_descriptors() noexcept {
    // The order must be ascending. With 0 and 2 closed, the first pass opens 0, the second skips
    // 1, and the third opens 2, since the lower numbers are taken by then.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest closed descriptor is the one that open() takes.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) return errno;
        // A different number would leave `fd` itself closed, so the descriptor is given back and
        // the caller told that `fd` is still bad.
        if (opened != fd) {
            ::close(opened);
            return EBADF;
        }
    }
    return 0;
}

// Unpacks into the working directory and returns 0 as the exit status. A folder left by an earlier
// run is reused, which is why EEXIST is no failure.
Result<int> extract_here(const SquashfsImage& image, const std::optional<std::string>& pattern) {
    if (::mkdir(k_extract_folder, 0700) != 0 && errno != EEXIST) {
        return fail_errno(RuntimeError::Io, std::string("cannot create ") + k_extract_folder,
                          errno);
    }
    // An existing name may be something other than a folder: O_DIRECTORY refuses a file and
    // O_NOFOLLOW a symbolic link, so nothing is unpacked through a link to elsewhere.
    UniqueFd target(::open(k_extract_folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target.valid()) {
        return fail_errno(RuntimeError::Io, std::string("cannot open ") + k_extract_folder, errno);
    }
    auto extracted = extract_image(image, target.get(), {pattern, k_extract_folder});
    if (!extracted) return pass_on(std::move(extracted));
    // The folder takes the permissions of the image's top folder.
    auto top = image.attributes(image.root());
    // This has to come after the unpacking: a top folder of mode 0555 would otherwise stop its
    // owner from creating files in it. The mask leaves out the set-ID and sticky bits.
    if (top && ::fchmod(target.get(), top->st_mode & 0777) != 0) {
        return fail_errno(RuntimeError::Io,
                          std::string("cannot set the permissions of ") + k_extract_folder, errno);
    }
    // A pattern without a match is only a notice; the exit status remains 0.
    if (pattern && *extracted == 0) {
        std::fprintf(stderr, "nothing in the image matches %s\n", pattern->c_str());
    }
    return 0;
}

int run(int argc, char** argv) {
    // Comes before anything here opens a file, since a new descriptor would take a closed standard
    // number. A failure is kept until the name that starts the message is known.
    const int standard_closed = open_standard_descriptors();
    const InheritedSignals inherited = take_signals();
    const std::string appimage = own_path();
    // "/opt/app.AppImage" has its last slash at 4, so the name starts at 5. Without a slash, npos
    // + 1 wraps to 0 and the whole string is the name.
    const std::string name =
        appimage.empty() ? "AppImage" : appimage.substr(appimage.rfind('/') + 1);
    if (standard_closed != 0) {
        return report(name, fail_errno(RuntimeError::Io,
                                       "cannot open /dev/null for a closed standard descriptor",
                                       standard_closed)
                                .error());
    }
    // A program can be started with argc 0; the minimum then makes the range empty instead of
    // starting it past its end.
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    // Stays empty unless the first argument has the prefix. A later `--appimage-help` is therefore
    // an ordinary argument and goes to AppRun.
    const std::string option =
        !arguments.empty() && std::string_view(arguments[0]).starts_with(k_option_prefix)
            ? arguments[0]
            : std::string();

    // Help and version are answered before the file is opened, so they work even when the image is
    // missing or damaged.
    if (option == "--appimage-help") {
        print_help(name);
        return 0;
    }
    if (option == "--appimage-version") {
        std::printf("velto-appimage-runtime %s\n", VELTO_RUNTIME_VERSION);
        return 0;
    }
    const bool extract = option == "--appimage-extract";
    const bool extract_and_run = option == "--appimage-extract-and-run";
    if (!option.empty() && option != "--appimage-offset" && !extract && !extract_and_run) {
        return report(name, make_error(RuntimeError::Usage,
                                       "unknown option " + option + " (see --appimage-help)"));
    }
    if (extract && arguments.size() > 2) {
        return report(
            name, make_error(RuntimeError::Usage, "--appimage-extract takes at most one pattern"));
    }

    // Opening through /proc reaches the running file even if its path was renamed or removed since
    // the start. O_CLOEXEC keeps the descriptor out of programs executed later.
    UniqueFd file(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return report(name,
                      fail_errno(RuntimeError::Io, "cannot read its own file", errno).error());
    }
    auto offset = elf_end(file.get());
    if (!offset) return report(name, offset.error());
    // Needs only the end of the ELF part, so the offset is printed without checking that an image
    // follows.
    if (option == "--appimage-offset") {
        std::printf("%llu\n", static_cast<unsigned long long>(*offset));
        return 0;
    }
    // The image takes over the descriptor; `file` must not be used after this.
    auto image = SquashfsImage::open(std::move(file), *offset);
    if (!image) return report(name, image.error());

    if (extract) {
        auto done = extract_here(
            *image, arguments.size() == 2 ? std::optional(arguments[1]) : std::nullopt);
        return done ? *done : report(name, done.error());
    }

    // The runtime's own option is removed from what AppRun gets: `--appimage-extract-and-run -v`
    // passes on just `-v`. With argc 0 there is no argv[0] to read, hence the empty name.
    Invocation invocation{appimage,
                          name,
                          argc > 0 ? argv[0] : "",
                          working_directory(),
                          {arguments.begin() + (extract_and_run ? 1 : 0), arguments.end()}};
    // Only the exact value "1" selects unpacking; "0", "yes" or an empty value leave the mount in
    // use.
    const char* wanted = std::getenv("APPIMAGE_EXTRACT_AND_RUN");
    if (extract_and_run || (wanted != nullptr && std::string_view(wanted) == "1")) {
        auto status = run_extracted(*image, invocation, inherited);
        return status ? *status : report(name, status.error());
    }
    // What run_mounted() returns is reported as an error, so coming back from it means the launch
    // failed. run_extracted() above differs: it returns the status to end with.
    return report(name, run_mounted(*image, invocation, inherited));
}

}  // namespace
}  // namespace velto::appimage

int main(int argc, char** argv) {
    return velto::appimage::run(argc, argv);
}
