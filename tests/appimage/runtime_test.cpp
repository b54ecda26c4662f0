// The AppImage runtime, run the way a user runs an AppImage: small AppImages
// made here from a test AppDir, mounted for real with FUSE, AppRun a shell
// script that reports what it was given. A mount's keeper, the parent of its
// server, is handed to this process when the process that started it ends
// (this process is a subreaper), so a test waits for it to end instead of
// waiting for a time.
#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/file_bytes.h"
#include "support/temp_dir.h"

extern char** environ;

namespace velto::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_runtime = VELTO_APPIMAGE_RUNTIME;
constexpr const char* k_make_appimage = VELTO_MAKE_APPIMAGE;
constexpr const char* k_python = VELTO_PYTHON;
constexpr const char* k_restart_in_place = VELTO_RESTART_IN_PLACE;

// The exit statuses the runtime documents.
constexpr int k_status_no_apprun = 125;
constexpr int k_status_bad_image = 126;
constexpr int k_status_no_fuse = 127;

// An unprivileged user the system knows (fusermount3 looks users up).
constexpr uid_t k_nobody = 65534;

// The test application. It reports its environment and arguments, then does
// what its first argument asks: exit with a status, wait for a line on its
// input and then read a file of the image, die of SIGSEGV, or restart in
// place once, as the shell does after an update, into the AppImage named
// second.
constexpr std::string_view k_apprun = R"(#!/bin/sh
printf 'APPIMAGE=%s\n' "$APPIMAGE"
printf 'APPDIR=%s\n' "$APPDIR"
printf 'OWD=%s\n' "$OWD"
printf 'ARGV0=%s\n' "$ARGV0"
printf 'APPIMAGE_EXTRACT_AND_RUN=%s\n' "$APPIMAGE_EXTRACT_AND_RUN"
for argument in "$@"; do printf 'ARG=%s\n' "$argument"; done
case "$1" in
  exit) exit "$2" ;;
  crash) kill -SEGV $$ ;;
  restart)
    if [ -z "$VELTO_TEST_RESTARTED" ]; then
      VELTO_TEST_RESTARTED=1
      export VELTO_TEST_RESTARTED
      exec "$VELTO_RESTART_IN_PLACE" "$2" restart
    fi ;;
esac
case "$1" in
  wait|restart)
    echo ready
    read -r line
    cat "$APPDIR/data/small.txt" ;;
esac
)";

// The status a shell reports: the exit status, or 128 plus the signal.
int shell_status(int status) {
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

// A program started without a shell, its standard input and output on pipes
// of the test's and its standard error in a file.
class Process {
public:
    struct Options {
        std::vector<std::string> argv;
        // Set, or unset where there is no value.
        std::map<std::string, std::optional<std::string>> environment;
        fs::path directory = fs::current_path();
        // Runs in the child before the program, as the child's set-up.
        std::function<bool()> prepare;
        // In a process group of its own, as a shell starts a job.
        bool own_group = false;
    };

    explicit Process(const Options& options) : m_errors(std::tmpfile()) {
        std::map<std::string, std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text = *entry;
            const std::size_t equals = text.find('=');
            if (equals != std::string_view::npos) {
                variables[std::string(text.substr(0, equals))] = text.substr(equals + 1);
            }
        }
        for (const auto& [name, value] : options.environment) {
            if (value) {
                variables[name] = *value;
            } else {
                variables.erase(name);
            }
        }
        std::vector<std::string> texts;
        for (const auto& [name, value] : variables) texts.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& text : texts) envp.push_back(text.data());
        envp.push_back(nullptr);
        std::vector<std::string> arguments = options.argv;
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);

        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) std::abort();
        std::fflush(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output[1], STDOUT_FILENO);
            ::dup2(::fileno(m_errors), STDERR_FILENO);
            if (options.own_group) ::setpgid(0, 0);
            // A crash that a test asks for leaves no core file.
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            if (::chdir(options.directory.c_str()) != 0) ::_exit(250);
            if (options.prepare && !options.prepare()) ::_exit(251);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(252);
        }
        ::close(input[0]);
        ::close(output[1]);
        m_input = input[1];
        m_output = ::fdopen(output[0], "r");
    }
    ~Process() {
        if (m_pid > 0 && !m_waited) {
            ::kill(m_pid, SIGKILL);
            (void)wait();
        }
        if (m_input >= 0) ::close(m_input);
        if (m_output != nullptr) std::fclose(m_output);
        std::fclose(m_errors);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    [[nodiscard]] pid_t pid() const { return m_pid; }

    // The next line of its output, or nothing at its end.
    std::optional<std::string> read_line() {
        char* line = nullptr;
        std::size_t size = 0;
        const ssize_t length = ::getline(&line, &size, m_output);
        std::optional<std::string> text;
        if (length >= 0) {
            text = std::string(line, static_cast<std::size_t>(length));
            if (!text->empty() && text->back() == '\n') text->pop_back();
        }
        std::free(line);
        return text;
    }
    // The lines of its output up to its end.
    std::vector<std::string> rest_of_output() {
        std::vector<std::string> lines;
        while (auto line = read_line()) lines.push_back(*line);
        return lines;
    }
    void send_line(std::string_view line) {
        const std::string text = std::string(line) + "\n";
        ASSERT_EQ(::write(m_input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Closes its input and waits for it to end: its wait status.
    int wait() {
        if (m_input >= 0) ::close(m_input);
        m_input = -1;
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_waited = true;
        return status;
    }
    std::string errors() const {
        std::fflush(m_errors);
        std::string text;
        std::rewind(m_errors);
        char chunk[512];
        while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, m_errors)) {
            text.append(chunk, got);
        }
        return text;
    }

private:
    std::FILE* m_errors;
    pid_t m_pid = -1;
    bool m_waited = false;
    int m_input = -1;
    std::FILE* m_output = nullptr;
};

Process::Options command(std::vector<std::string> argv) {
    Process::Options options;
    options.argv = std::move(argv);
    return options;
}

// Runs a program to its end: its wait status.
int run_to_end(const Process::Options& options, std::string* errors = nullptr) {
    Process process(options);
    (void)process.rest_of_output();
    const int status = process.wait();
    if (errors != nullptr) *errors = process.errors();
    return status;
}

// The value of NAME=value among lines, or nothing.
std::optional<std::string> value_of(const std::vector<std::string>& lines, std::string_view name) {
    for (const auto& line : lines) {
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
            line[name.size()] == '=') {
            return line.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

std::vector<std::string> arguments_in(const std::vector<std::string>& lines) {
    std::vector<std::string> arguments;
    for (const auto& line : lines) {
        if (line.starts_with("ARG=")) arguments.push_back(line.substr(4));
    }
    return arguments;
}

// Reads lines up to "ready": what the application reported before it waits.
std::vector<std::string> lines_until_ready(Process& process) {
    std::vector<std::string> lines;
    while (auto line = process.read_line()) {
        if (*line == "ready") return lines;
        lines.push_back(*line);
    }
    ADD_FAILURE() << "the application ended before it was ready:\n" << process.errors();
    return lines;
}

// The mount points of the mount table inside `folder`.
std::vector<std::string> mounts_in(const fs::path& folder) {
    std::vector<std::string> found;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    const std::string prefix = folder.string() + "/";
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string skipped;
        std::string point;
        fields >> skipped >> skipped >> skipped >> skipped >> point;
        std::string plain;
        for (std::size_t i = 0; i < point.size(); ++i) {
            if (point[i] == '\\' && i + 3 < point.size()) {
                plain.push_back(static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8)));
                i += 3;
            } else {
                plain.push_back(point[i]);
            }
        }
        if (plain.starts_with(prefix)) found.push_back(plain);
    }
    return found;
}

// Waits for the next process handed to this one to end: after the runtime's
// own process has ended, those are the keepers of its mounts. Its ID, or -1
// when there is none left.
pid_t wait_for_orphan() {
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(-1, &status, 0);
        if (ended >= 0 || errno != EINTR) return ended;
    }
}
void wait_for_orphans() {
    while (wait_for_orphan() > 0) {
    }
}

// Whether every process handed to this one ends within `limit`.
bool orphans_end_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(-1, &status, WNOHANG);
        if (ended < 0 && errno == ECHILD) return true;
        if (ended > 0) continue;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The children of `parent` besides `except`.
std::vector<pid_t> children_of(pid_t parent, pid_t except = 0) {
    std::vector<pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const std::string stat = read_file(entry.path() / "stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        pid_t parent_of = 0;
        fields >> state >> parent_of;
        const pid_t pid = std::stoi(name);
        if (parent_of == parent && pid != except && state != 'Z') children.push_back(pid);
    }
    return children;
}

// Why FUSE cannot be used here, or nothing.
std::optional<std::string> fuse_unusable() {
    struct stat status {};
    if (::stat("/dev/fuse", &status) != 0 || !S_ISCHR(status.st_mode)) {
        return "/dev/fuse is missing";
    }
    if (::access("/usr/bin/fusermount3", X_OK) != 0 && ::access("/bin/fusermount3", X_OK) != 0) {
        return "fusermount3 is missing";
    }
    return std::nullopt;
}

#define SKIP_WITHOUT_FUSE()                                                         \
    do {                                                                            \
        if (auto why = fuse_unusable()) GTEST_SKIP() << "needs FUSE, but " << *why; \
    } while (false)

// What a tree holds, path by path: type, permission bits and contents or
// link target; the top itself is "".
std::map<std::string, std::string> tree_of(const fs::path& top) {
    std::map<std::string, std::string> tree;
    const auto describe = [](const fs::path& path) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) return std::string("unreadable");
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", status.st_mode & 07777);
        if (S_ISLNK(status.st_mode)) return "link -> " + fs::read_symlink(path).string();
        if (S_ISDIR(status.st_mode)) return std::string("folder ") + mode;
        if (S_ISFIFO(status.st_mode)) return std::string("fifo ") + mode;
        if (S_ISREG(status.st_mode)) return std::string("file ") + mode + " " + read_file(path);
        return std::string("other");
    };
    tree[""] = describe(top);
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
         ++it) {
        tree[it->path().lexically_relative(top).string()] = describe(it->path());
    }
    return tree;
}

// Where two trees differ, one line for each path; empty when they are equal.
std::string tree_differences(const fs::path& expected, const fs::path& actual) {
    const auto want = tree_of(expected);
    const auto have = tree_of(actual);
    std::string differences;
    const auto shown = [](const std::string& text) {
        return text.size() > 60 ? text.substr(0, 60) + "..." : text;
    };
    for (const auto& [path, description] : want) {
        const auto found = have.find(path);
        if (found == have.end()) {
            differences += "missing: " + path + "\n";
        } else if (found->second != description) {
            differences += "differs: " + path + ": " + shown(found->second) + " instead of " +
                           shown(description) + "\n";
        }
    }
    for (const auto& [path, description] : have) {
        if (!want.contains(path)) differences += "extra: " + path + "\n";
    }
    return differences;
}

std::set<std::string> paths_in(const fs::path& top) {
    std::set<std::string> paths;
    for (const auto& [path, description] : tree_of(top)) {
        if (!path.empty()) paths.insert(path);
    }
    return paths;
}

// Bytes that look random and are the same in every run.
std::string pseudo_random(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// The AppDir every test AppImage holds: files of several sizes and modes,
// names with spaces, folders that are private or read-only, links of every
// kind, a FIFO.
void make_appdir(const fs::path& appdir, bool with_apprun = true) {
    using fs::perms;
    fs::create_directories(appdir);
    fs::permissions(appdir, static_cast<perms>(0755));
    if (with_apprun) write_file(appdir / "AppRun", k_apprun, static_cast<perms>(0755));
    fs::create_directory(appdir / "data");
    write_file(appdir / "data/small.txt", "a small file\n", static_cast<perms>(0644));
    write_file(appdir / "data/empty", "", static_cast<perms>(0600));
    // Several data blocks and a fragment.
    write_file(appdir / "data/big.bin", pseudo_random((std::size_t{1} << 20) + 12345, 7),
               static_cast<perms>(0644));
    write_file(appdir / "data/with space \xc3\xbc.txt", "spaced\n", static_cast<perms>(0640));
    if (::mkfifo((appdir / "data/pipe").c_str(), 0644) != 0) std::abort();
    fs::permissions(appdir / "data/pipe", static_cast<perms>(0644));
    fs::permissions(appdir / "data", static_cast<perms>(0755));
    fs::create_directory(appdir / "bin");
    write_file(appdir / "bin/tool.sh", "#!/bin/sh\necho tool\n", static_cast<perms>(0750));
    fs::permissions(appdir / "bin", static_cast<perms>(0755));
    fs::create_directory(appdir / "private");
    write_file(appdir / "private/secret.txt", "secret\n", static_cast<perms>(0400));
    fs::permissions(appdir / "private", static_cast<perms>(0700));
    fs::create_directory(appdir / "readonly");
    write_file(appdir / "readonly/inner.txt", "inner\n", static_cast<perms>(0444));
    fs::permissions(appdir / "readonly", static_cast<perms>(0555));
    fs::create_symlink("data/small.txt", appdir / "link-to-small");
    fs::create_symlink("/etc/hostname", appdir / "absolute-link");
    fs::create_symlink("nowhere/at/all", appdir / "dangling");
    fs::create_directory_symlink("data", appdir / "data-link");
}

void make_appimage(const fs::path& appdir, const fs::path& output,
                   const std::string& compression = "gzip") {
    std::string errors;
    const int status = run_to_end(
        command({k_python, k_make_appimage, "--runtime", k_runtime, "--appdir", appdir.string(),
                 "--output", output.string(), "--compression", compression}),
        &errors);
    ASSERT_EQ(shell_status(status), 0) << errors;
}

// mksquashfs with extra options, for images that make_appimage.py would not
// make.
void make_squashfs(const fs::path& folder, const fs::path& image,
                   const std::vector<std::string>& options) {
    std::vector<std::string> argv{
        "/usr/bin/mksquashfs", folder.string(), image.string(), "-noappend",
        "-root-owned",         "-no-progress",  "-quiet"};
    argv.insert(argv.end(), options.begin(), options.end());
    std::string errors;
    ASSERT_EQ(shell_status(run_to_end(command(argv), &errors)), 0) << errors;
}

void write_appimage(const fs::path& output, const std::string& image) {
    write_file(output, read_file(k_runtime) + image, static_cast<fs::perms>(0755));
}

std::uint64_t little_endian(std::string_view bytes, std::size_t offset, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value |= std::uint64_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
    }
    return value;
}

// A process's own view of the mounts, changed before it runs the AppImage.
bool private_mounts() {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A FUSE device node that everyone may open, in a tmpfs at `folder`, put
// over /dev/fuse.
bool open_fuse_device(const fs::path& folder) {
    const std::string node = (folder / "fuse").string();
    return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0755") == 0 &&
           ::mknod(node.c_str(), S_IFCHR | 0666, makedev(10, 229)) == 0 &&
           ::chmod(node.c_str(), 0666) == 0 &&
           ::mount(node.c_str(), "/dev/fuse", nullptr, MS_BIND, nullptr) == 0;
}

bool become_nobody() {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(k_nobody, k_nobody, k_nobody) == 0 &&
           ::setresuid(k_nobody, k_nobody, k_nobody) == 0;
}

class AppImageRuntime : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Servers of mounts whose starters ended come to this process.
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        s_shared = std::make_unique<TempDir>("velto-appimage");
        make_appdir(appdir());
        make_appimage(appdir(), appimage());
    }
    static void TearDownTestSuite() { s_shared.reset(); }

    void SetUp() override {
        fs::create_directory(m_dir.path() / "tmp");
        fs::create_directory(m_dir.path() / "work");
    }
    void TearDown() override { wait_for_orphans(); }

    static fs::path appdir() { return s_shared->path() / "AppDir"; }
    // With a space in its name, as an AppImage must cope with.
    static fs::path appimage() { return s_shared->path() / "Test App.AppImage"; }
    // This test's $TMPDIR, where mount points and extraction folders go.
    fs::path tmp() const { return m_dir.path() / "tmp"; }
    fs::path work() const { return m_dir.path() / "work"; }

    Process::Options options(std::vector<std::string> argv) const {
        Process::Options options;
        options.argv = std::move(argv);
        options.directory = work();
        options.environment = {{"TMPDIR", tmp().string()},
                               {"APPIMAGE_EXTRACT_AND_RUN", std::nullopt},
                               {"APPDIR", std::nullopt},
                               {"APPIMAGE", std::nullopt},
                               {"VELTO_TEST_RESTARTED", std::nullopt},
                               {"VELTO_RESTART_IN_PLACE", k_restart_in_place}};
        return options;
    }

    // A copy of the AppImage at `shared`, started with "wait" as a user with
    // no rights of root in a mount namespace of its own, with a FUSE device
    // of its own; its $TMPDIR and working folder are open to it.
    Process::Options as_nobody(const fs::path& shared) const {
        fs::permissions(m_dir.path(), static_cast<fs::perms>(0755));
        fs::permissions(tmp(), static_cast<fs::perms>(01777));
        fs::permissions(work(), static_cast<fs::perms>(0777));
        fs::copy_file(appimage(), shared);
        const fs::path scratch = m_dir.path() / "scratch";
        fs::create_directory(scratch);
        auto started = options({shared.string(), "wait"});
        started.environment["PATH"] = "/usr/bin:/bin";
        started.prepare = [scratch] {
            return private_mounts() && open_fuse_device(scratch) && become_nobody();
        };
        return started;
    }

    // Waits for the mount servers to end and checks that they left no mount
    // and no folder in $TMPDIR.
    void expect_nothing_left() {
        wait_for_orphans();
        EXPECT_EQ(mounts_in(tmp()), std::vector<std::string>());
        EXPECT_EQ(paths_in(tmp()), std::set<std::string>());
    }

    static std::unique_ptr<TempDir> s_shared;
    TempDir m_dir{"velto-appimage-test"};
};

std::unique_ptr<TempDir> AppImageRuntime::s_shared;

TEST_F(AppImageRuntime, IsAnElfFileWithTheMarkAndTheSectionsAndTheImageWhereItEnds) {
    const std::string runtime = read_file(k_runtime);
    ASSERT_GE(runtime.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr header{};
    std::memcpy(&header, runtime.data(), sizeof header);
    EXPECT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    EXPECT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    EXPECT_EQ(runtime.substr(8, 3), std::string("AI\x02", 3));
    ASSERT_EQ(header.e_shentsize, sizeof(Elf64_Shdr));
    ASSERT_LE(header.e_shoff + std::uint64_t{header.e_shnum} * header.e_shentsize, runtime.size());

    // The ELF file ends with the furthest of its tables and contents.
    std::uint64_t end = header.e_shoff + std::uint64_t{header.e_shnum} * header.e_shentsize;
    end = std::max<std::uint64_t>(
        end, header.e_phoff + std::uint64_t{header.e_phnum} * header.e_phentsize);
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    std::memcpy(sections.data(), runtime.data() + header.e_shoff,
                sections.size() * sizeof(Elf64_Shdr));
    const Elf64_Shdr& names = sections.at(header.e_shstrndx);
    std::map<std::string, Elf64_Shdr> named;
    for (const auto& section : sections) {
        named[runtime.data() + names.sh_offset + section.sh_name] = section;
        if (section.sh_type != SHT_NOBITS) end = std::max(end, section.sh_offset + section.sh_size);
    }
    for (const char* name : {".upd_info", ".sha256_sig"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(named.contains(name));
        const Elf64_Shdr& section = named[name];
        EXPECT_EQ(section.sh_type, SHT_PROGBITS);
        EXPECT_EQ(section.sh_size, 1024u);
        EXPECT_EQ(runtime.substr(section.sh_offset, section.sh_size), std::string(1024, '\0'));
    }
    EXPECT_EQ(end, runtime.size());

    // readelf takes it for a sound ELF file.
    std::string errors;
    const int readelf =
        run_to_end(command({"/usr/bin/readelf", "-h", "-S", "-W", k_runtime}), &errors);
    EXPECT_EQ(shell_status(readelf), 0);
    EXPECT_EQ(errors, "");

    // The runtime alone and the AppImage tell the same offset, where the
    // SquashFS image starts.
    for (const std::string& program : {std::string(k_runtime), appimage().string()}) {
        SCOPED_TRACE(program);
        Process process(options({program, "--appimage-offset"}));
        EXPECT_EQ(process.rest_of_output(), std::vector<std::string>{std::to_string(end)});
        EXPECT_EQ(shell_status(process.wait()), 0) << process.errors();
    }
    EXPECT_EQ(read_file(appimage()).substr(end, 4), "hsqs");
}

struct RunCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    bool crashes = false;
};

TEST_F(AppImageRuntime, RunsAppRunWithItsEnvironmentAndArgumentsAndEndsWithItsStatus) {
    SKIP_WITHOUT_FUSE();
    // Started by a relative path through a link: APPIMAGE is the file itself,
    // ARGV0 the name it was started by.
    fs::create_symlink(appimage(), work() / "linked.AppImage");
    const RunCase cases[] = {
        {"no arguments", {}, 0},
        {"a status", {"exit", "3"}, 3},
        {"the highest status", {"exit", "255"}, 255},
        {"arguments as given",
         {"exit", "0", "with space", "", "--appimage-extract", "--appimage-offset", "\xc3\xbc"},
         0},
        {"a crash", {"crash"}, 128 + SIGSEGV, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{"./linked.AppImage"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        Process process(options(argv));
        const auto lines = process.rest_of_output();
        const int status = process.wait();
        EXPECT_EQ(shell_status(status), c.status) << process.errors();
        // A crash is the application's own: the process dies of the signal.
        EXPECT_EQ(WIFSIGNALED(status), c.crashes);
        EXPECT_EQ(value_of(lines, "APPIMAGE"), appimage().string());
        EXPECT_EQ(value_of(lines, "OWD"), work().string());
        EXPECT_EQ(value_of(lines, "ARGV0"), "./linked.AppImage");
        EXPECT_EQ(value_of(lines, "APPIMAGE_EXTRACT_AND_RUN"), "");
        EXPECT_EQ(arguments_in(lines), c.arguments);
        const fs::path appdir(value_of(lines, "APPDIR").value_or(""));
        EXPECT_EQ(appdir.parent_path(), tmp());
        EXPECT_TRUE(appdir.filename().string().starts_with(".mount_TestApp")) << appdir;
        // Unmounted and removed after a normal exit and after a crash alike.
        expect_nothing_left();
    }
}

TEST_F(AppImageRuntime, ServesTheImageReadOnlyInAPrivateFolderWhileTheApplicationRuns) {
    SKIP_WITHOUT_FUSE();
    Process process(options({appimage().string(), "wait"}));
    const auto lines = lines_until_ready(process);
    const fs::path mounted(value_of(lines, "APPDIR").value_or(""));
    ASSERT_FALSE(mounted.empty());
    EXPECT_EQ(mounts_in(tmp()), std::vector<std::string>{mounted.string()});
    EXPECT_EQ(tree_differences(appdir(), mounted), "");
    struct statvfs status {};
    ASSERT_EQ(::statvfs(mounted.c_str(), &status), 0);
    EXPECT_NE(status.f_flag & ST_RDONLY, 0u);
    EXPECT_EQ(::open((mounted / "new-file").c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(::open((mounted / "data/small.txt").c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, EROFS);

    process.send_line("go on");
    EXPECT_EQ(process.rest_of_output(), std::vector<std::string>{"a small file"});
    EXPECT_EQ(shell_status(process.wait()), 0) << process.errors();
    expect_nothing_left();
    EXPECT_FALSE(fs::exists(mounted));
}

struct SignalCase {
    const char* name;
    int signal;
    // To the process group, as a terminal's Ctrl-C goes, or to the process.
    bool to_group;
};

TEST_F(AppImageRuntime, UnmountsWhenTheApplicationIsEndedBySignal) {
    SKIP_WITHOUT_FUSE();
    const SignalCase cases[] = {
        {"SIGTERM to the AppImage's process", SIGTERM, false},
        {"SIGINT to its process group", SIGINT, true},
        {"SIGKILL to the AppImage's process", SIGKILL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = options({appimage().string(), "wait"});
        started.own_group = true;
        Process process(started);
        const auto lines = lines_until_ready(process);
        ASSERT_EQ(mounts_in(tmp()).size(), 1u);
        ASSERT_EQ(::kill(c.to_group ? -process.pid() : process.pid(), c.signal), 0);
        const int status = process.wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
        expect_nothing_left();
    }
}

TEST_F(AppImageRuntime, TheServerIgnoresEndingSignalsUntilTheApplicationHasEnded) {
    SKIP_WITHOUT_FUSE();
    Process process(options({appimage().string(), "wait"}));
    (void)lines_until_ready(process);
    const auto keepers = children_of(::getpid(), process.pid());
    ASSERT_EQ(keepers.size(), 1u);
    const auto servers = children_of(keepers[0]);
    ASSERT_EQ(servers.size(), 1u);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        ASSERT_EQ(::kill(servers[0], signal), 0);
        ASSERT_EQ(::kill(keepers[0], signal), 0);
    }
    // The application still reads from the image.
    process.send_line("go on");
    EXPECT_EQ(process.rest_of_output(), std::vector<std::string>{"a small file"});
    EXPECT_EQ(shell_status(process.wait()), 0) << process.errors();
    EXPECT_EQ(wait_for_orphan(), keepers[0]);
    expect_nothing_left();
}

TEST_F(AppImageRuntime, ARestartInPlaceLeavesTheNewMountAlone) {
    SKIP_WITHOUT_FUSE();
    const fs::path second = m_dir.path() / "second copy.AppImage";
    fs::copy_file(appimage(), second);
    Process process(options({appimage().string(), "restart", second.string()}));
    // The first run reports, then executes the second AppImage in its place.
    const auto lines = lines_until_ready(process);
    const auto appdirs = [&] {
        std::vector<std::string> found;
        for (const auto& line : lines) {
            if (line.starts_with("APPDIR=")) found.push_back(line.substr(7));
        }
        return found;
    }();
    ASSERT_EQ(appdirs.size(), 2u);
    const auto images = [&] {
        std::vector<std::string> found;
        for (const auto& line : lines) {
            if (line.starts_with("APPIMAGE=")) found.push_back(line.substr(9));
        }
        return found;
    }();
    EXPECT_EQ(images, (std::vector<std::string>{appimage().string(), second.string()}));
    EXPECT_NE(appdirs[0], appdirs[1]);

    // The first mount's server and keeper end while the restarted
    // application runs, leaving its mount alone in the table.
    const pid_t first_keeper = wait_for_orphan();
    ASSERT_GT(first_keeper, 0);
    EXPECT_NE(first_keeper, process.pid());
    EXPECT_EQ(mounts_in(tmp()), std::vector<std::string>{appdirs[1]});
    EXPECT_FALSE(fs::exists(appdirs[0]));
    EXPECT_EQ(children_of(::getpid(), process.pid()).size(), 1u);

    process.send_line("go on");
    EXPECT_EQ(process.rest_of_output(), std::vector<std::string>{"a small file"});
    EXPECT_EQ(shell_status(process.wait()), 0) << process.errors();
    expect_nothing_left();
}

TEST_F(AppImageRuntime, ExtractsTheImageAsTheAppDirWasWhateverItsCompression) {
    for (const char* compression : {"gzip", "xz", "zstd", "lz4", "lzo"}) {
        SCOPED_TRACE(compression);
        const fs::path packed = m_dir.path() / (std::string(compression) + ".AppImage");
        make_appimage(appdir(), packed, compression);
        const fs::path into = work() / compression;
        fs::create_directory(into);
        auto started = options({packed.string(), "--appimage-extract"});
        started.directory = into;
        Process process(started);
        const auto listed = process.rest_of_output();
        EXPECT_EQ(shell_status(process.wait()), 0) << process.errors();
        EXPECT_EQ(tree_differences(appdir(), into / "squashfs-root"), "");
        std::set<std::string> expected;
        for (const auto& path : paths_in(appdir())) expected.insert("squashfs-root/" + path);
        EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
    }
}

struct PatternCase {
    const char* pattern;
    std::set<std::string> extracted;
};

TEST_F(AppImageRuntime, ExtractsOnlyWhatMatchesAPatternWithTheFoldersAboveIt) {
    const PatternCase cases[] = {
        {"AppRun", {"AppRun"}},
        {"data/*.txt", {"data", "data/small.txt", "data/with space \xc3\xbc.txt"}},
        {"*/secret.txt", {"private", "private/secret.txt"}},
        {"*-link*", {"absolute-link", "data-link"}},
        {"readonly", {"readonly"}},
        {"no such thing", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        const fs::path into = work() / "into";
        fs::create_directory(into);
        auto started = options({appimage().string(), "--appimage-extract", c.pattern});
        started.directory = into;
        std::string errors;
        EXPECT_EQ(shell_status(run_to_end(started, &errors)), 0) << errors;
        EXPECT_EQ(paths_in(into / "squashfs-root"), c.extracted);
        for (const auto& path : c.extracted) {
            if (!fs::is_directory(appdir() / path)) {
                EXPECT_EQ(tree_of(into / "squashfs-root").at(path), tree_of(appdir()).at(path));
            }
        }
        fs::permissions(into / "squashfs-root", fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(into);
    }
}

TEST_F(AppImageRuntime, ExtractionWritesNothingOutsideItsFolder) {
    // What is in the way inside squashfs-root is replaced, never followed.
    const fs::path victim = m_dir.path() / "victim";
    fs::create_directory(victim);
    fs::create_directories(work() / "squashfs-root");
    fs::create_directory_symlink(victim, work() / "squashfs-root/data");
    fs::create_symlink(victim / "planted", work() / "squashfs-root/AppRun");
    std::string errors;
    EXPECT_EQ(
        shell_status(run_to_end(options({appimage().string(), "--appimage-extract"}), &errors)), 0)
        << errors;
    EXPECT_EQ(paths_in(victim), std::set<std::string>());
    EXPECT_EQ(tree_differences(appdir(), work() / "squashfs-root"), "");

    // An image whose directory names a path that leaves its folder, written
    // with uncompressed metadata so that the name can be changed in place.
    const fs::path crafted = m_dir.path() / "crafted";
    fs::create_directories(crafted / "inner");
    write_file(crafted / "AppRun", "#!/bin/sh\n", static_cast<fs::perms>(0755));
    write_file(crafted / "inner/UUqUUqx", "escaped\n", static_cast<fs::perms>(0644));
    const fs::path image = m_dir.path() / "crafted.sqfs";
    make_squashfs(crafted, image, {"-noI", "-noId", "-noD", "-noF", "-noX"});
    std::string bytes = read_file(image);
    const std::size_t name = bytes.find("UUqUUqx");
    ASSERT_NE(name, std::string::npos);
    ASSERT_EQ(bytes.find("UUqUUqx", name + 1), std::string::npos);
    bytes.replace(name, 7, "../../x");
    const fs::path escaping = m_dir.path() / "escaping.AppImage";
    write_appimage(escaping, bytes);
    const fs::path into = work() / "deeper";
    fs::create_directory(into);
    auto started = options({escaping.string(), "--appimage-extract"});
    started.directory = into;
    EXPECT_EQ(shell_status(run_to_end(started, &errors)), k_status_bad_image);
    EXPECT_NE(errors.find("../../x"), std::string::npos) << errors;
    EXPECT_FALSE(fs::exists(work() / "x"));
    EXPECT_FALSE(fs::exists(m_dir.path() / "x"));
}

struct ExtractAndRunCase {
    const char* name;
    bool by_environment;
    // Ends by SIGTERM sent to the runtime, or exits with status 3.
    bool terminated;
};

TEST_F(AppImageRuntime, ExtractAndRunRunsFromATemporaryFolderAndRemovesIt) {
    const ExtractAndRunCase cases[] = {
        {"the option, an exit", false, false},
        {"the variable, an exit", true, false},
        {"the option, SIGTERM to the runtime", false, true},
        {"the variable, SIGTERM to the runtime", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = c.terminated ? std::vector<std::string>{"wait", "x y"}
                                                          : std::vector<std::string>{"exit", "3"};
        std::vector<std::string> argv{appimage().string()};
        if (!c.by_environment) argv.push_back("--appimage-extract-and-run");
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        auto started = options(argv);
        if (c.by_environment) started.environment["APPIMAGE_EXTRACT_AND_RUN"] = "1";
        Process process(started);
        std::vector<std::string> lines;
        if (c.terminated) {
            lines = lines_until_ready(process);
            // All of the image, in a folder only its user may enter.
            const fs::path extracted(value_of(lines, "APPDIR").value_or(""));
            EXPECT_EQ(tree_differences(appdir(), extracted),
                      "differs: : folder 0700 instead of folder 0755\n");
            ASSERT_EQ(::kill(process.pid(), SIGTERM), 0);
        } else {
            lines = process.rest_of_output();
        }
        const int status = process.wait();
        // The runtime waits for the application and tells how it ended.
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(shell_status(status), c.terminated ? 128 + SIGTERM : 3) << process.errors();
        EXPECT_EQ(arguments_in(lines), arguments);
        EXPECT_EQ(value_of(lines, "APPIMAGE"), appimage().string());
        EXPECT_EQ(value_of(lines, "OWD"), work().string());
        // Started again, as after an update, it runs extracted again.
        EXPECT_EQ(value_of(lines, "APPIMAGE_EXTRACT_AND_RUN"), "1");
        const fs::path extracted(value_of(lines, "APPDIR").value_or(""));
        EXPECT_EQ(extracted.parent_path(), tmp());
        EXPECT_TRUE(extracted.filename().string().starts_with(".extract_TestApp")) << extracted;
        EXPECT_EQ(mounts_in(tmp()), std::vector<std::string>());
        EXPECT_EQ(paths_in(tmp()), std::set<std::string>());
    }
}

struct DamageCase {
    const char* name;
    // The AppImage's bytes from the sound one's; the runtime is at the start.
    std::function<std::string(const std::string& sound, std::size_t runtime)> damage;
    int status;
    const char* said;
};

TEST_F(AppImageRuntime, ADamagedImageIsRefusedWithAMessageAndItsStatus) {
    const fs::path no_apprun_dir = m_dir.path() / "no-apprun";
    make_appdir(no_apprun_dir, false);
    const fs::path no_apprun_image = m_dir.path() / "no-apprun.sqfs";
    make_squashfs(no_apprun_dir, no_apprun_image, {"-comp", "gzip"});
    const std::string without_apprun = read_file(no_apprun_image);

    const DamageCase cases[] = {
        {"the runtime alone",
         [](const std::string& sound, std::size_t runtime) { return sound.substr(0, runtime); },
         k_status_bad_image, "no SquashFS image follows"},
        {"cut in half",
         [](const std::string& sound, std::size_t runtime) {
             return sound.substr(0, runtime + (sound.size() - runtime) / 2);
         },
         k_status_bad_image, "truncated"},
        {"cut inside the superblock",
         [](const std::string& sound, std::size_t runtime) {
             return sound.substr(0, runtime + 40);
         },
         k_status_bad_image, "truncated"},
        {"no SquashFS magic",
         [](std::string sound, std::size_t runtime) {
             sound.replace(runtime, 4, "XXXX");
             return sound;
         },
         k_status_bad_image, "not a SquashFS image"},
        {"noise after the runtime",
         [](const std::string& sound, std::size_t runtime) {
             return sound.substr(0, runtime) + pseudo_random(sound.size() - runtime, 99);
         },
         k_status_bad_image, "not a SquashFS image"},
        {"damaged directories",
         [](std::string sound, std::size_t runtime) {
             const std::uint64_t directories = little_endian(sound, runtime + 72, 8);
             sound.replace(runtime + directories + 2, 16, std::string(16, '\xa5'));
             return sound;
         },
         k_status_bad_image, "damaged"},
        {"no AppRun",
         [&](const std::string& sound, std::size_t runtime) {
             return sound.substr(0, runtime) + without_apprun;
         },
         k_status_no_apprun, "no AppRun"},
    };
    const std::string sound = read_file(appimage());
    const std::size_t runtime = read_file(k_runtime).size();
    // The damage to the directories hits a compressed block, which cannot be
    // unpacked then; a block stored as it is would give wrong names instead.
    const std::uint64_t directories = little_endian(sound, runtime + 72, 8);
    ASSERT_EQ(little_endian(sound, runtime + directories, 2) & 0x8000, 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path damaged = m_dir.path() / "damaged.AppImage";
        write_file(damaged, c.damage(sound, runtime), static_cast<fs::perms>(0755));
        for (const bool extract_and_run : {false, true}) {
            SCOPED_TRACE(extract_and_run ? "extract and run" : "mounted");
            auto started = options({damaged.string(), "exit", "0"});
            if (extract_and_run) started.environment["APPIMAGE_EXTRACT_AND_RUN"] = "1";
            std::string errors;
            const int status = run_to_end(started, &errors);
            EXPECT_TRUE(WIFEXITED(status)) << "no crash";
            EXPECT_EQ(shell_status(status), c.status) << errors;
            EXPECT_NE(errors.find("damaged.AppImage: "), std::string::npos) << errors;
            EXPECT_NE(errors.find(c.said), std::string::npos) << errors;
            expect_nothing_left();
        }
    }
}

struct NoFuseCase {
    const char* name;
    // Takes FUSE away in the child's own mounts.
    std::function<bool(const fs::path& scratch)> take_away;
    const char* said;
};

TEST_F(AppImageRuntime, WithoutFuseItSaysWhatIsMissingAndHowToRunAnyway) {
    SKIP_WITHOUT_FUSE();
    if (::geteuid() != 0) GTEST_SKIP() << "taking FUSE away in a mount namespace needs root";
    // Files that an unprivileged user may reach.
    fs::permissions(m_dir.path(), static_cast<fs::perms>(0755));
    fs::permissions(tmp(), static_cast<fs::perms>(01777));
    fs::permissions(work(), static_cast<fs::perms>(0777));
    const fs::path shared = m_dir.path() / "shared.AppImage";
    fs::copy_file(appimage(), shared);
    fs::create_directory(m_dir.path() / "scratch");

    const NoFuseCase cases[] = {
        {"no /dev/fuse",
         [](const fs::path&) {
             return private_mounts() && ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") == 0;
         },
         "/dev/fuse is missing"},
        {"no fusermount3 for a user",
         [](const fs::path& scratch) {
             // An empty file over fusermount3, and a device the user may
             // open.
             const std::string empty = (scratch / "empty").string();
             return private_mounts() && open_fuse_device(scratch) &&
                    ::close(::open(empty.c_str(), O_WRONLY | O_CREAT, 0644)) == 0 &&
                    ::mount(empty.c_str(), "/usr/bin/fusermount3", nullptr, MS_BIND, nullptr) ==
                        0 &&
                    become_nobody();
         },
         "fusermount3 is missing"},
        {"a failing mount",
         [](const fs::path&) {
             return private_mounts() &&
                    ::mount("/dev/null", "/dev/fuse", nullptr, MS_BIND, nullptr) == 0;
         },
         "cannot mount the image with FUSE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path scratch = m_dir.path() / "scratch";
        for (const bool extract_and_run : {false, true}) {
            SCOPED_TRACE(extract_and_run ? "extract and run" : "mounted");
            auto started = options({shared.string(), "exit", "4"});
            started.environment["PATH"] = "/usr/bin:/bin";
            if (extract_and_run) started.environment["APPIMAGE_EXTRACT_AND_RUN"] = "1";
            started.prepare = [&] { return c.take_away(scratch); };
            Process process(started);
            const auto lines = process.rest_of_output();
            const int status = process.wait();
            const std::string errors = process.errors();
            if (extract_and_run) {
                EXPECT_EQ(shell_status(status), 4) << errors;
                EXPECT_EQ(value_of(lines, "APPIMAGE"), shared.string());
            } else {
                EXPECT_EQ(shell_status(status), k_status_no_fuse) << errors;
                EXPECT_EQ(lines, std::vector<std::string>());
                EXPECT_NE(errors.find(c.said), std::string::npos) << errors;
                EXPECT_NE(errors.find("--appimage-extract-and-run"), std::string::npos) << errors;
                EXPECT_NE(errors.find("APPIMAGE_EXTRACT_AND_RUN=1"), std::string::npos) << errors;
            }
            expect_nothing_left();
        }
    }
}

TEST_F(AppImageRuntime, AnUnprivilegedUserMountsAndUnmountsThroughFusermount) {
    SKIP_WITHOUT_FUSE();
    if (::geteuid() != 0) GTEST_SKIP() << "a device for the user in a mount namespace needs root";
    const fs::path shared = m_dir.path() / "shared.AppImage";
    auto started = as_nobody(shared);
    Process process(started);
    const auto lines = lines_until_ready(process);
    const fs::path mounted(value_of(lines, "APPDIR").value_or(""));
    EXPECT_EQ(mounted.parent_path(), tmp());
    struct stat status {};
    ASSERT_EQ(::stat(tmp().c_str(), &status), 0);
    process.send_line("go on");
    EXPECT_EQ(process.rest_of_output(), std::vector<std::string>{"a small file"});
    EXPECT_EQ(shell_status(process.wait()), 0) << process.errors();
    // The mount lived in the child's namespace; its folder is in this one.
    wait_for_orphans();
    EXPECT_FALSE(fs::exists(mounted));
    EXPECT_EQ(paths_in(tmp()), std::set<std::string>());
}

struct ClosedDescriptorCase {
    const char* name;
    int closed;
    bool extract_and_run;
};

TEST_F(AppImageRuntime, StartsWithAStandardDescriptorClosed) {
    SKIP_WITHOUT_FUSE();
    // As launchers, cron and service managers may start it.
    const ClosedDescriptorCase cases[] = {
        {"mounted, no standard input", STDIN_FILENO, false},
        {"mounted, no standard output", STDOUT_FILENO, false},
        {"mounted, no standard error", STDERR_FILENO, false},
        {"extracted, no standard input", STDIN_FILENO, true},
        {"extracted, no standard output", STDOUT_FILENO, true},
        {"extracted, no standard error", STDERR_FILENO, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = options({appimage().string(), "exit", "3"});
        if (c.extract_and_run) started.environment["APPIMAGE_EXTRACT_AND_RUN"] = "1";
        started.prepare = [&] { return ::close(c.closed) == 0; };
        Process process(started);
        const auto lines = process.rest_of_output();
        EXPECT_EQ(shell_status(process.wait()), 3) << process.errors();
        if (c.closed != STDOUT_FILENO) {
            EXPECT_EQ(value_of(lines, "APPIMAGE"), appimage().string());
        }
        expect_nothing_left();
    }
}

// Kills the server of the mount of an application that waits, then lets the
// application read from the image. `tmp` is its $TMPDIR.
void expect_dead_mount_taken_down(const Process::Options& started, const fs::path& tmp,
                                  const std::string& name) {
    Process process(started);
    const auto lines = lines_until_ready(process);
    const fs::path mounted(value_of(lines, "APPDIR").value_or(""));
    ASSERT_FALSE(mounted.empty());
    const auto keepers = children_of(::getpid(), process.pid());
    ASSERT_EQ(keepers.size(), 1u);
    const auto servers = children_of(keepers[0]);
    ASSERT_EQ(servers.size(), 1u);
    ASSERT_EQ(::kill(servers[0], SIGKILL), 0);

    // The runtime's keeper of the mount says so while the application runs.
    const std::string said = name + ": the process that served the image ended (killed by signal " +
                             std::to_string(SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (process.errors().find(said) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(process.errors().find(said), std::string::npos) << process.errors();

    // The application's read fails (cat's status), and once it has ended
    // the dead mount goes, with its folder.
    process.send_line("go on");
    EXPECT_EQ(process.rest_of_output(), std::vector<std::string>());
    EXPECT_EQ(shell_status(process.wait()), 1) << process.errors();
    EXPECT_TRUE(orphans_end_within(std::chrono::seconds(10)));
    EXPECT_EQ(mounts_in(tmp), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(mounted));
    EXPECT_EQ(paths_in(tmp), std::set<std::string>());
}

TEST_F(AppImageRuntime, AMountWhoseServerDiedIsTakenDownAfterTheApplication) {
    SKIP_WITHOUT_FUSE();
    expect_dead_mount_taken_down(options({appimage().string(), "wait"}), tmp(),
                                 appimage().filename());
}

TEST_F(AppImageRuntime, AMountWhoseServerDiedIsTakenDownForAnUnprivilegedUser) {
    SKIP_WITHOUT_FUSE();
    if (::geteuid() != 0) GTEST_SKIP() << "a device for the user in a mount namespace needs root";
    const fs::path shared = m_dir.path() / "shared.AppImage";
    auto started = as_nobody(shared);
    // The mount lives in the child's mount namespace; its folder can only
    // go once it is unmounted there.
    expect_dead_mount_taken_down(started, tmp(), "shared.AppImage");
}

// A pseudo-terminal, which a child can take as its controlling terminal, as
// a program started from a shell has one.
class Terminal {
public:
    Terminal() : m_master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0) {
            m_device = ::ptsname(m_master);
        }
    }
    ~Terminal() { hang_up(); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // In a child: a session of its own, whose controlling terminal this is.
    bool take() const {
        if (::setsid() < 0) return false;
        const int fd = ::open(m_device.c_str(), O_RDWR);
        return fd >= 0 && ::ioctl(fd, TIOCSCTTY, 0) == 0 && ::close(fd) == 0;
    }
    void type(std::string_view keys) {
        ASSERT_EQ(::write(m_master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    [[nodiscard]] bool usable() const { return !m_device.empty(); }
    void hang_up() {
        if (m_master >= 0) ::close(m_master);
        m_master = -1;
    }

private:
    int m_master;
    std::string m_device;
};

// Whether an entry whose name starts with `prefix` appears in `folder`
// within `limit`.
bool entry_appears(const fs::path& folder, std::string_view prefix,
                   std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename().string().starts_with(prefix)) return true;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

struct StopCase {
    const char* name;
    int signal;
    std::function<void(Terminal&, pid_t runtime)> send;
};

TEST_F(AppImageRuntime, AnEndingSignalDuringExtractionStopsItWithoutRunningAppRun) {
    if (!Terminal().usable()) GTEST_SKIP() << "needs a pseudo-terminal (/dev/ptmx)";
    // Many files, so that the extraction goes on long after its folder
    // appears.
    const fs::path many = m_dir.path() / "Many";
    make_appdir(many);
    fs::create_directory(many / "many");
    for (int i = 0; i < 10000; ++i) {
        write_file(many / "many" / std::to_string(i), "x", static_cast<fs::perms>(0644));
    }
    const fs::path packed = m_dir.path() / "Many.AppImage";
    make_appimage(many, packed);

    const StopCase cases[] = {
        {"Ctrl-C on its terminal", SIGINT,
         [](Terminal& terminal, pid_t) { terminal.type("\x03"); }},
        {"Ctrl-\\ on its terminal", SIGQUIT,
         [](Terminal& terminal, pid_t) { terminal.type("\x1c"); }},
        {"its terminal hangs up", SIGHUP, [](Terminal& terminal, pid_t) { terminal.hang_up(); }},
        {"SIGTERM to its process", SIGTERM,
         [](Terminal&, pid_t runtime) { ASSERT_EQ(::kill(runtime, SIGTERM), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal terminal;
        ASSERT_TRUE(terminal.usable());
        auto started = options({packed.string(), "--appimage-extract-and-run", "exit", "0"});
        started.prepare = [&] { return terminal.take(); };
        Process process(started);
        ASSERT_TRUE(entry_appears(tmp(), ".extract_", std::chrono::seconds(20)));
        c.send(terminal, process.pid());
        // AppRun reports before anything else: it never ran.
        EXPECT_EQ(process.rest_of_output(), std::vector<std::string>());
        const int status = process.wait();
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(shell_status(status), 128 + c.signal) << process.errors();
        EXPECT_EQ(paths_in(tmp()), std::set<std::string>());
    }
}

TEST_F(AppImageRuntime, ATemporaryFolderMountedNoexecIsNamedWithTheWayOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a noexec tmpfs in a mount namespace needs root";
    auto started = options({appimage().string(), "--appimage-extract-and-run", "exit", "0"});
    started.prepare = [&] {
        return private_mounts() &&
               ::mount("tmpfs", tmp().c_str(), "tmpfs", MS_NOEXEC, "mode=0700") == 0;
    };
    std::string errors;
    EXPECT_EQ(shell_status(run_to_end(started, &errors)), k_status_no_apprun) << errors;
    const std::string name = appimage().filename();
    EXPECT_NE(errors.find(name + ": cannot start " + tmp().string() + "/.extract_"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find(name + ": the temporary folder " + tmp().string() +
                          " is on a file system mounted noexec"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("set TMPDIR to a folder on another file system"), std::string::npos)
        << errors;
}

}  // namespace
}  // namespace velto::testing
