/*
 * Starts AppRun in one of two ways. For a mount, a forked process sets up the server and reports
 * over one pipe whether it worked; this process then turns into AppRun by exec and leaves it the
 * write end of a second pipe, whose closing tells the server to clean up. For an extraction,
 * AppRun runs as a child from the unpacked folder, and its end is turned into an exit status. Both
 * hand AppRun the signal state that take_signals() returned, so that call has to come first.
 */
#include "launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "child_wait.h"
#include "extract.h"
#include "extract_process.h"
#include "fuse_server.h"
#include "mount_process.h"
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

// The check for a regular file matters because access() with X_OK also succeeds for a folder that
// may be entered.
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
    // Takes one folder off the front of the PATH in each round; the last one has no colon after
    // it, which empties `rest` and ends the loop.
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        // An empty entry means the working directory and a relative one depends on it, so both are
        // passed over: of "/opt/bin::bin", only /opt/bin is searched.
        if (folder.empty() || folder.front() != '/') continue;
        std::string candidate = std::string(folder) + "/" + k_fusermount;
        if (executable_file(candidate)) return candidate;
    }
    return {};
}

// Finds the usual reasons for a failed mount before a folder or process exists, so that each gets
// its own message. The device is only looked at, not opened; a refusal to open it shows up later,
// in the mount process's report.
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
    // Root can mount without the helper, so its absence counts only for other users.
    if (::geteuid() != 0 && fusermount.empty()) {
        return fail(RuntimeError::NoFuse,
                    "FUSE is not available: fusermount3 is missing (it comes with FUSE 3, for "
                    "example in the package fuse3)");
    }
    return {};
}

// Two results are nested here: the outer one fails when the image cannot be read, the inner one is
// empty when the image is readable but has no such entry.
Result<void> check_apprun(const SquashfsImage& image) {
    auto found = image.lookup(image.root(), "AppRun");
    if (!found) return fail(std::move(found).error(), "cannot read the image");
    if (!*found) return fail(RuntimeError::NoAppRun, "the image holds no AppRun");
    return {};
}

// $TMPDIR when it names a folder, else /tmp.
std::string temp_folder() {
    // A relative TMPDIR is ignored: the mount process changes to "/", where the same path would
    // name another folder.
    const char* chosen = std::getenv("TMPDIR");
    struct stat status {};
    if (chosen != nullptr && chosen[0] == '/' && ::stat(chosen, &status) == 0 &&
        S_ISDIR(status.st_mode)) {
        // "/var/tmp//" becomes "/var/tmp", while a lone "/" is kept.
        std::string folder = chosen;
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        return folder;
    }
    return "/tmp";
}

// A new folder only this user may enter (mode 0700): <temp>/<kind><name>XXXXXX.
Result<std::string> make_private_folder(std::string_view kind, const std::string& appimage) {
    // mkdtemp() needs the six X at the very end and overwrites them in place, so `pattern` holds
    // the real path afterwards. For ".mount_" and demo.AppImage the pattern is
    // "/tmp/.mount_demoXXXXXX".
    std::string pattern = temp_folder() + "/" + std::string(kind) + short_name(appimage) + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return fail_errno(RuntimeError::Io, "cannot create a folder in " + temp_folder(), errno);
    }
    return pattern;
}

// Holds back the ending signals until restored or gone.
class HeldSignals {
public:
    // Blocked signals are not lost: one that arrives meanwhile stays pending and is delivered once
    // the earlier mask is back. Forked children inherit the blocked mask and have to set their
    // own.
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

// Needed right before an exec, since both the signal mask and an ignored SIGCHLD survive it. The
// mask goes last, because lifting it can deliver a held signal that ends the process.
void restore_signals(const InheritedSignals& inherited) noexcept {
    ::sigaction(SIGCHLD, &inherited.child, nullptr);
    ::sigprocmask(SIG_SETMASK, &inherited.mask, nullptr);
}

void set_environment(const Invocation& invocation, const std::string& appdir) {
    ::setenv("APPIMAGE", invocation.appimage.c_str(), 1);
    ::setenv("APPDIR", appdir.c_str(), 1);
    ::setenv("ARGV0", invocation.argv0.c_str(), 1);
    // An OWD inherited from an outer application would name the wrong folder, so it is removed
    // when there is none to pass.
    if (invocation.owd) {
        ::setenv("OWD", invocation.owd->c_str(), 1);
    } else {
        ::unsetenv("OWD");
    }
}

// The pointers refer to the strings of `apprun` and `invocation`, which must stay alive and
// unchanged until execv(). The const_cast is only for execv()'s signature, which does not write to
// the arguments.
std::vector<char*> argument_vector(std::string& apprun, const Invocation& invocation) {
    std::vector<char*> argv{apprun.data()};
    for (const auto& argument : invocation.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Whether AppRun could not be started because the mount at `folder` lost
// its server.
bool server_gone(int error, const std::string& folder) {
    // A FUSE mount without a server answers with ENOTCONN. The stat() covers an execv() that
    // failed with some other error although the connection is gone.
    struct stat status {};
    return error == ENOTCONN || error == ECONNABORTED ||
           (::stat(folder.c_str(), &status) != 0 && errno == ENOTCONN);
}

// What the child that was to become AppRun says when it could not: it has no
// way to hand an error to the runtime but its exit status.
void explain_start_failure(const std::string& name, const std::string& apprun, int error) {
    std::fprintf(stderr, "%s: cannot start %s: %s\n", name.c_str(), apprun.c_str(),
                 std::strerror(error));
    // statvfs() is asked about the folder that holds AppRun, because a noexec mount makes execv()
    // fail with EACCES just as missing permissions do.
    const std::string folder = apprun.substr(0, apprun.rfind('/'));
    struct statvfs status {};
    if ((error == EACCES || error == EPERM) && ::statvfs(folder.c_str(), &status) == 0 &&
        (status.f_flag & ST_NOEXEC) != 0) {
        std::fprintf(stderr,
                     "%s: the temporary folder %s is on a file system mounted noexec, where no "
                     "program may run; set TMPDIR to a folder on another file system and start "
                     "it again\n",
                     name.c_str(), temp_folder().c_str());
    }
}

// Returns at end of file, which comes only when every copy of the write end is closed, in all
// processes. A read error ends it too, with the text so far.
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
    // Empty lines are dropped: "a\n\nb\n" becomes "a; b".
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

// With an inherited SIG_IGN for SIGCHLD the kernel would discard the children's statuses and
// waitpid() would fail with ECHILD. The mask is only read here, not changed.
InheritedSignals take_signals() noexcept {
    InheritedSignals inherited;
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(SIGCHLD, &standard, &inherited.child);
    ::sigprocmask(SIG_SETMASK, nullptr, &inherited.mask);
    return inherited;
}

// For "/opt/My App-1.2.AppImage" the result is "MyApp-1.2": folder and suffix go, then the space.
// "Painter-2024.1.AppImage" is cut after 12 characters to "Painter-2024".
std::string short_name(const std::string& appimage) {
    // Without a slash, rfind() gives npos, and npos + 1 wraps to 0, which keeps the whole name.
    std::string name = appimage.substr(appimage.rfind('/') + 1);
    constexpr std::string_view suffix = ".appimage";
    // A name that is nothing but the suffix is not shortened, as the comparison is strict.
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

// Up to the server's report, a failure removes the folder here. After it the folder is a live
// mount, and cleaning up is left to the server or its keeper, set off by the closing of the
// `alive` pipe.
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
        // Saved first, because rmdir() may overwrite errno.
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

    // Output still in the stdio buffers would be copied into the child, which could then write it
    // a second time.
    std::fflush(nullptr);
    const pid_t mounter = ::fork();
    if (mounter == 0) {
        // Does not return: the child ends in there with _exit(), so it never reaches the code
        // below.
        become_mount_starter(image, {*folder, invocation.appimage, fusermount},
                             {watch.get(), report_out.get()}, invocation.name);
    }
    if (mounter < 0) {
        const int error = errno;
        ::rmdir(folder->c_str());
        return fail_errno(RuntimeError::Io, "cannot start the process that mounts the image", error)
            .error();
    }
    watch.reset();
    // While this process held a write end itself, read_all() would wait forever.
    report_out.reset();
    const std::string said = read_all(report_in.get());
    int status = 0;
    // Collects the starter, which exits once it has forked the keeper, so that AppRun does not
    // inherit a zombie as its child. Its status is not used; the report decides.
    while (::waitpid(mounter, &status, 0) < 0 && errno == EINTR) {
    }
    // The keeper writes the mark after it has mounted the image and forked the server, so it is
    // the last byte even when libfuse or fusermount3 printed warnings before it.
    const bool served = !said.empty() && said.back() == k_served_mark;
    if (!served) {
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
    // A signal held back since the folder was made can end the runtime here. That closes the
    // pipe's last write end, and the server removes the mount.
    restore_signals(inherited);
    ::execv(apprun.c_str(), argv.data());
    // Ending the runtime closes the pipe, and the server, or the keeper of a
    // mount whose server died, cleans up.
    const int error = errno;
    // Tells a lost server apart from an AppRun that cannot be executed, which is reported as
    // NoAppRun.
    if (server_gone(error, *folder)) {
        return fail_errno(
                   RuntimeError::Io,
                   "cannot start " + apprun + ": the process that served the image has ended",
                   error)
            .error();
    }
    return fail_errno(RuntimeError::NoAppRun, "cannot start " + apprun, error).error();
}

Result<int> run_extracted(const SquashfsImage& image, const Invocation& invocation,
                          const InheritedSignals& inherited) {
    if (auto apprun = check_apprun(image); !apprun) return pass_on(apprun);
    HeldSignals held;
    auto folder = make_private_folder(".extract_", invocation.appimage);
    if (!folder) return pass_on(std::move(folder));
    // Declared after `held`, so it is destroyed before it: on every return the folder is removed
    // while the ending signals are still blocked. The forked child leaves through execv() or
    // _exit(), so it does not run this.
    struct Removal {
        std::string path;
        ~Removal() { remove_tree(path); }
    } removal{*folder};

    // The runtime waits for the extraction and then for AppRun, and for the
    // signals that end either.
    sigset_t waited;
    sigemptyset(&waited);
    for (const int signal : k_ending_signals) sigaddset(&waited, signal);
    {
        // The block closes this descriptor before AppRun is started. O_NOFOLLOW and O_DIRECTORY
        // make the open fail if the path is no longer a real folder.
        UniqueFd target(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!target.valid()) return fail_errno(RuntimeError::Io, "cannot open " + *folder, errno);
        auto stopped = extract_unless_stopped(image, target.get(), waited);
        if (!stopped) return pass_on(std::move(stopped));
        // Zero means the extraction ran to its end; otherwise this is the signal that stopped it,
        // so SIGTERM (15) gives 128 + 15 = 143.
        if (*stopped != 0) return k_status_signal_base + *stopped;
    }
    // SIGCHLD has to be blocked before the fork: its default action discards it, so the end of an
    // AppRun that exits at once could be missed.
    sigaddset(&waited, SIGCHLD);
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &waited, &before);
    // A signal that came as the extraction ended stops the run as well.
    const timespec at_once{};
    // The zero timeout makes this a poll, which returns -1 when nothing is pending. A SIGCHLD left
    // from earlier is taken off the queue and does not stop the run.
    if (const int pending = ::sigtimedwait(&waited, nullptr, &at_once);
        pending > 0 && pending != SIGCHLD) {
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return k_status_signal_base + pending;
    }

    std::string apprun = *folder + "/AppRun";
    auto argv = argument_vector(apprun, invocation);
    std::fflush(nullptr);
    const pid_t application = ::fork();
    if (application == 0) {
        // Set after the fork, so the runtime's own environment stays as it was.
        set_environment(invocation, *folder);
        // An application that starts its AppImage again, as after an update,
        // starts it extracted as well.
        ::setenv("APPIMAGE_EXTRACT_AND_RUN", "1", 1);
        restore_signals(inherited);
        ::execv(apprun.c_str(), argv.data());
        // The runtime sees the exit status that follows as if it were AppRun's own, so the reason
        // has to be printed here.
        explain_start_failure(invocation.name, apprun, errno);
        ::_exit(k_status_no_apprun);
    }
    if (application < 0) {
        const int error = errno;
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return fail_errno(RuntimeError::Io, "cannot start AppRun", error);
    }

    // kill() sends si_code SI_USER, which is 0, while a Ctrl-C at the terminal arrives from the
    // kernel with a positive code. Passing the latter on would give AppRun the signal twice.
    const int status = wait_for_child(application, waited, [&](int signal, const siginfo_t& info) {
                           // What the terminal sends reaches the whole process group,
                           // AppRun too; only what a process sends to the runtime alone is
                           // passed on.
                           if (info.si_code <= 0) ::kill(application, signal);
                           return false;
                       }).status;
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    // An AppRun killed by SIGKILL (9) gives 137, as a shell would report it. WEXITSTATUS() means
    // something only for a process that exited, hence this check first.
    if (WIFSIGNALED(status)) return k_status_signal_base + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace velto::appimage
