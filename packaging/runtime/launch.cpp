#include "launch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "extract.h"
#include "fuse_server.h"
#include "platform/unique_fd.h"
#include "runtime_errors.h"

namespace velto::appimage {
namespace {

constexpr const char* k_fuse_device = "/dev/fuse";
constexpr const char* k_fusermount = "fusermount3";
// Where libfuse looks for fusermount3 before the PATH.
constexpr const char* k_fusermount_dir = "/usr/bin";
constexpr std::size_t k_short_name_length = 12;
// Signals that end a program, which the runtime holds back while it sets up
// (so that it never leaves a folder behind) and passes on to AppRun when it
// waits for it.
constexpr int k_ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

bool executable_file(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// fusermount3 where libfuse finds it, or empty.
std::string find_fusermount() {
    const std::string preferred = std::string(k_fusermount_dir) + "/" + k_fusermount;
    if (executable_file(preferred)) return preferred;
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (folder.empty() || folder.front() != '/') continue;
        std::string candidate = std::string(folder) + "/" + k_fusermount;
        if (executable_file(candidate)) return candidate;
    }
    return {};
}

Result<void> check_fuse(const std::string& fusermount) {
    struct stat status {};
    if (::stat(k_fuse_device, &status) != 0) {
        return fail(RuntimeError::NoFuse,
                    std::string("FUSE is not available: ") + k_fuse_device +
                        " is missing (the fuse kernel module is not loaded, or this system does "
                        "not give the device to its programs)");
    }
    if (!S_ISCHR(status.st_mode)) {
        return fail(RuntimeError::NoFuse,
                    std::string("FUSE is not available: ") + k_fuse_device + " is not a device");
    }
    if (::geteuid() != 0 && fusermount.empty()) {
        return fail(RuntimeError::NoFuse,
                    "FUSE is not available: fusermount3 is missing (it comes with FUSE 3, for "
                    "example in the package fuse3)");
    }
    return {};
}

Result<void> check_apprun(const SquashfsImage& image) {
    auto found = image.lookup(image.root(), "AppRun");
    if (!found) return fail(std::move(found).error(), "cannot read the image");
    if (!*found) return fail(RuntimeError::NoAppRun, "the image holds no AppRun");
    return {};
}

// $TMPDIR when it names a folder, else /tmp.
std::string temp_folder() {
    const char* chosen = std::getenv("TMPDIR");
    struct stat status {};
    if (chosen != nullptr && chosen[0] == '/' && ::stat(chosen, &status) == 0 &&
        S_ISDIR(status.st_mode)) {
        std::string folder = chosen;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        return folder;
    }
    return "/tmp";
}

// A new folder only this user may enter (mode 0700): <temp>/<kind><name>XXXXXX.
Result<std::string> make_private_folder(std::string_view kind, const std::string& appimage) {
    std::string pattern = temp_folder() + "/" + std::string(kind) + short_name(appimage) + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail_errno(RuntimeError::Io, "cannot create a folder in " + temp_folder(), errno);
    }
    return pattern;
}

// Holds back the ending signals until restored or gone.
class HeldSignals {
public:
    HeldSignals() noexcept {
        sigset_t held;
        sigemptyset(&held);
        for (const int signal : k_ending_signals) sigaddset(&held, signal);
        ::sigprocmask(SIG_BLOCK, &held, &m_before);
    }
    ~HeldSignals() { ::sigprocmask(SIG_SETMASK, &m_before, nullptr); }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

private:
    sigset_t m_before{};
};

void restore_signals(const InheritedSignals& inherited) noexcept {
    ::sigaction(SIGCHLD, &inherited.child, nullptr);
    ::sigprocmask(SIG_SETMASK, &inherited.mask, nullptr);
}

void set_environment(const Invocation& invocation, const std::string& appdir) {
    ::setenv("APPIMAGE", invocation.appimage.c_str(), 1);
    ::setenv("APPDIR", appdir.c_str(), 1);
    ::setenv("ARGV0", invocation.argv0.c_str(), 1);
    if (invocation.owd) {
        ::setenv("OWD", invocation.owd->c_str(), 1);
    } else {
        ::unsetenv("OWD");
    }
}

std::vector<char*> argument_vector(std::string& apprun, const Invocation& invocation) {
    std::vector<char*> argv{apprun.data()};
    for (const auto& argument : invocation.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Closes every descriptor but those in `kept`.
void close_other_descriptors(std::initializer_list<int> kept) noexcept {
    const auto is_kept = [&](int fd) {
        return std::find(kept.begin(), kept.end(), fd) != kept.end();
    };
    std::vector<int> open;
    if (DIR* listing = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(listing);
        while (const dirent* entry = ::readdir(listing)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && fd != own)
                open.push_back(static_cast<int>(fd));
        }
        ::closedir(listing);
    } else {
        rlimit limit{};
        const rlim_t highest =
            ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                ? std::min<rlim_t>(limit.rlim_cur, 1 << 20)
                : 1 << 16;
        for (rlim_t fd = 0; fd < highest; ++fd) open.push_back(static_cast<int>(fd));
    }
    for (const int fd : open) {
        if (!is_kept(fd)) ::close(fd);
    }
}

// The process that mounts the image and leaves a child of its own to serve
// it, so that the server belongs to no one who waits for it (the application
// that takes over the runtime's process would not reap it). It leaves the
// terminal's session: a Ctrl-C or a hang-up there is none of its business;
// it serves until the pipe `watch` tells that the application is gone.
// Messages go to `report`, which the runtime reads.
[[noreturn]] void become_server(const SquashfsImage& image, MountSettings settings, int watch,
                                int report) noexcept {
    ::setsid();
    for (const int signal :
         {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
        ::signal(signal, SIG_IGN);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The server must keep no folder of anyone's busy.
    if (::chdir("/") != 0) ::_exit(1);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
    }
    ::dup2(report, STDERR_FILENO);
    close_other_descriptors(
        {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, image.file_descriptor(), watch, null});
    const std::string mount_point = settings.mount_point;
    auto mount = FuseMount::mount(image, std::move(settings));
    if (!mount) {
        std::fprintf(stderr, "%s\n", mount.error().message.c_str());
        ::rmdir(mount_point.c_str());
        ::_exit(1);
    }
    const pid_t server = ::fork();
    if (server < 0) {
        std::fprintf(stderr, "cannot start the process that serves the mount: %s\n",
                     std::strerror(errno));
        (*mount)->unmount();
        ::_exit(1);
    }
    if (server == 0) {
        // The runtime reads the report until no one holds it.
        if (null >= 0) {
            ::dup2(null, STDERR_FILENO);
        } else {
            ::close(STDERR_FILENO);
        }
        (*mount)->serve_until_closed(watch);
        ::_exit(0);
    }
    ::_exit(0);
}

std::string read_all(int fd) {
    std::string text;
    char chunk[512];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

// Lines of a report, joined into one.
std::string one_line(const std::string& text) {
    std::string line;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view piece(text.data() + start, end - start);
        if (!piece.empty()) {
            if (!line.empty()) line += "; ";
            line += piece;
        }
        start = end + 1;
    }
    return line;
}

}  // namespace

InheritedSignals take_signals() noexcept {
    InheritedSignals inherited;
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(SIGCHLD, &standard, &inherited.child);
    ::sigprocmask(SIG_SETMASK, nullptr, &inherited.mask);
    return inherited;
}

std::string short_name(const std::string& appimage) {
    std::string name = appimage.substr(appimage.rfind('/') + 1);
    constexpr std::string_view suffix = ".appimage";
    if (name.size() > suffix.size() &&
        std::equal(
            suffix.begin(), suffix.end(), name.end() - static_cast<long>(suffix.size()),
            [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
        name.resize(name.size() - suffix.size());
    }
    std::string kept;
    for (const char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.') {
            kept.push_back(c);
        }
        if (kept.size() == k_short_name_length) break;
    }
    return kept.empty() ? "app" : kept;
}

Error run_mounted(const SquashfsImage& image, const Invocation& invocation,
                  const InheritedSignals& inherited) {
    if (auto apprun = check_apprun(image); !apprun) return apprun.error();
    const std::string fusermount = find_fusermount();
    if (auto fuse = check_fuse(fusermount); !fuse) return fuse.error();

    HeldSignals held;
    auto folder = make_private_folder(".mount_", invocation.appimage);
    if (!folder) return std::move(folder).error();
    // The pipe that keeps the mount: the application holds its write end
    // (across exec), the server watches its read end.
    int alive[2];
    int report[2];
    if (::pipe2(alive, O_CLOEXEC) != 0) {
        const int error = errno;
        ::rmdir(folder->c_str());
        return fail_errno(RuntimeError::Io, "cannot create a pipe", error).error();
    }
    UniqueFd keep(alive[1]);
    UniqueFd watch(alive[0]);
    if (::pipe2(report, O_CLOEXEC) != 0) {
        const int error = errno;
        ::rmdir(folder->c_str());
        return fail_errno(RuntimeError::Io, "cannot create a pipe", error).error();
    }
    UniqueFd report_in(report[0]);
    UniqueFd report_out(report[1]);

    std::fflush(nullptr);
    const pid_t mounter = ::fork();
    if (mounter == 0) {
        become_server(image, {*folder, invocation.appimage, fusermount}, watch.get(),
                      report_out.get());
    }
    if (mounter < 0) {
        const int error = errno;
        ::rmdir(folder->c_str());
        return fail_errno(RuntimeError::Io, "cannot start the process that mounts the image", error)
            .error();
    }
    watch.reset();
    report_out.reset();
    const std::string said = read_all(report_in.get());
    int status = 0;
    while (::waitpid(mounter, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::rmdir(folder->c_str());
        const std::string reason = one_line(said);
        return make_error(
            RuntimeError::NoFuse,
            "cannot mount the image with FUSE" + (reason.empty() ? std::string() : ": " + reason));
    }

    // AppRun keeps the write end open; nothing else of the runtime's does.
    if (::fcntl(keep.get(), F_SETFD, 0) != 0) {
        return fail_errno(RuntimeError::Io, "cannot hand the mount's pipe on", errno).error();
    }
    set_environment(invocation, *folder);
    std::string apprun = *folder + "/AppRun";
    auto argv = argument_vector(apprun, invocation);
    restore_signals(inherited);
    ::execv(apprun.c_str(), argv.data());
    // Ending the runtime closes the pipe, and the server cleans up.
    return fail_errno(RuntimeError::NoAppRun, "cannot start " + apprun, errno).error();
}

Result<int> run_extracted(const SquashfsImage& image, const Invocation& invocation,
                          const InheritedSignals& inherited) {
    if (auto apprun = check_apprun(image); !apprun) return Unexpected<Error>(apprun.error());
    HeldSignals held;
    auto folder = make_private_folder(".extract_", invocation.appimage);
    if (!folder) return Unexpected<Error>(std::move(folder).error());
    struct Removal {
        std::string path;
        ~Removal() { remove_tree(path); }
    } removal{*folder};

    {
        UniqueFd target(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!target.valid()) return fail_errno(RuntimeError::Io, "cannot open " + *folder, errno);
        auto extracted = extract_image(image, target.get(), {});
        if (!extracted) return Unexpected<Error>(std::move(extracted).error());
    }

    // The runtime waits for AppRun and for the signals it passes on.
    sigset_t waited;
    sigemptyset(&waited);
    for (const int signal : k_ending_signals) sigaddset(&waited, signal);
    sigaddset(&waited, SIGCHLD);
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &waited, &before);

    std::string apprun = *folder + "/AppRun";
    auto argv = argument_vector(apprun, invocation);
    std::fflush(nullptr);
    const pid_t application = ::fork();
    if (application == 0) {
        set_environment(invocation, *folder);
        restore_signals(inherited);
        ::execv(apprun.c_str(), argv.data());
        std::fprintf(stderr, "cannot start %s: %s\n", apprun.c_str(), std::strerror(errno));
        ::_exit(k_status_no_apprun);
    }
    if (application < 0) {
        const int error = errno;
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return fail_errno(RuntimeError::Io, "cannot start AppRun", error);
    }

    int status = 0;
    for (;;) {
        siginfo_t info{};
        const int signal = ::sigwaitinfo(&waited, &info);
        if (signal < 0) continue;
        if (signal == SIGCHLD) {
            if (::waitpid(application, &status, WNOHANG) == application) break;
            continue;
        }
        // What the terminal sends reaches the whole process group, AppRun
        // too; only what a process sends to the runtime alone is passed on.
        if (info.si_code <= 0) ::kill(application, signal);
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    if (WIFSIGNALED(status)) return k_status_signal_base + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace velto::appimage
