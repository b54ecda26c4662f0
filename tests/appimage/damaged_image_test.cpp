// The AppImage runtime against images damaged on purpose: small AppImages
// whose SquashFS metadata is stored unpacked, changed one field at a time,
// run in each of the runtime's three ways. Whatever the damage, the runtime
// must end by itself, never by a signal, say so in one line and leave no
// mount and no folder behind; a mount's server must not die either. Servers
// are handed to this process (a subreaper) when their starters end.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace velto::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_runtime = VELTO_APPIMAGE_RUNTIME;
constexpr int k_status_bad_image = 126;
// What the test application exits with once it has read all of the image.
constexpr int k_status_app = 7;
// More than a run needs; the self-containing folder took the runtime into
// unbounded recursion.
constexpr auto k_run_limit = std::chrono::seconds(60);
// A huge link size made the runtime try to allocate 4 GiB.
constexpr rlim_t k_memory_limit = rlim_t{2} << 30;

constexpr std::string_view k_apprun = R"(#!/bin/sh
ls -laR "$APPDIR" > /dev/null 2>&1
cat "$APPDIR"/data/* > /dev/null 2>&1
readlink "$APPDIR/LinkQ" > /dev/null 2>&1
exit 7
)";

std::uint64_t get(const std::string& bytes, std::size_t at, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value |= std::uint64_t{static_cast<unsigned char>(bytes.at(at + i))} << (8 * i);
    }
    return value;
}

void put(std::string& bytes, std::size_t at, std::size_t size, std::uint64_t value) {
    for (std::size_t i = 0; i < size; ++i) bytes.at(at + i) = static_cast<char>(value >> (8 * i));
}

struct Ended {
    int status = 0;
    bool in_time = true;
    std::string errors;
};

// Runs the AppImage with $TMPDIR `tmp` in `directory`, its output dropped,
// within the memory limit and the time limit (killed after it).
Ended run(const std::vector<std::string>& arguments, const fs::path& directory, const fs::path& tmp,
          bool extract_and_run_variable = false) {
    std::FILE* errors = std::tmpfile();
    std::vector<std::string> texts = arguments;
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(::fileno(errors), STDERR_FILENO);
        const rlimit no_core{0, 0};
        const rlimit memory{k_memory_limit, k_memory_limit};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::setrlimit(RLIMIT_AS, &memory);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        if (extract_and_run_variable) {
            ::setenv("APPIMAGE_EXTRACT_AND_RUN", "1", 1);
        } else {
            ::unsetenv("APPIMAGE_EXTRACT_AND_RUN");
        }
        if (::chdir(directory.c_str()) != 0) ::_exit(250);
        ::execv(argv[0], argv.data());
        ::_exit(251);
    }
    Ended ended;
    const auto deadline = std::chrono::steady_clock::now() + k_run_limit;
    for (;;) {
        const pid_t done = ::waitpid(child, &ended.status, WNOHANG);
        if (done == child) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ended.in_time = false;
            ::kill(child, SIGKILL);
            (void)::waitpid(child, &ended.status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::rewind(errors);
    char chunk[512];
    while (const std::size_t got = std::fread(chunk, 1, sizeof chunk, errors)) {
        ended.errors.append(chunk, got);
    }
    std::fclose(errors);
    return ended;
}

// Waits for every process handed to this one (the servers of mounts):
// whether one died of a signal.
bool an_orphan_crashed() {
    bool crashed = false;
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(-1, &status, 0);
        if (ended < 0 && errno == EINTR) continue;
        if (ended < 0) return crashed;
        if (WIFSIGNALED(status)) crashed = true;
    }
}

// Mount points inside `folder` (their names hold no space or escape here).
std::vector<std::string> mounts_in(const fs::path& folder) {
    std::vector<std::string> found;
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string skipped;
        std::string point;
        fields >> skipped >> skipped >> skipped >> skipped >> point;
        if (point.starts_with(folder.string() + "/")) found.push_back(point);
    }
    return found;
}

std::vector<std::string> entries_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    return names;
}

bool fuse_usable() {
    struct stat status {};
    return ::stat("/dev/fuse", &status) == 0 && S_ISCHR(status.st_mode) && ::geteuid() == 0;
}

// A small image with its inode and directory tables each in one metadata
// block stored as it is, and where its parts are.
struct Image {
    std::string bytes;
    std::size_t inode_table = 0;
    std::size_t directory_table = 0;

    // Where the directory entry `name` starts (its inode offset field),
    // and where that entry's inode is.
    std::size_t entry(std::string_view name) const {
        const std::size_t at = bytes.find(name, directory_table);
        EXPECT_NE(at, std::string::npos) << name;
        EXPECT_EQ(bytes.find(name, at + 1), std::string::npos) << name << " is not unique";
        return at - 8;
    }
    std::size_t inode(std::string_view name) const {
        return inode_table + 2 + get(bytes, entry(name), 2);
    }
};

enum class Mode { Mounted, Extract, ExtractAndRun };

struct DamageCase {
    const char* name;
    std::function<void(Image&)> damage;
    // Mounted, the application runs when the damage lies outside what the
    // runtime reads before it starts it, and the server answers what reads
    // the damage with an error.
    int mounted_status;
};

class DamagedAppImage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        s_shared = std::make_unique<TempDir>("velto-damaged");
        const fs::path appdir = s_shared->path() / "AppDir";
        fs::create_directories(appdir / "data");
        fs::create_directories(appdir / "LoopFolderQ/InnerFolderQ");
        write_file(appdir / "AppRun", k_apprun, static_cast<fs::perms>(0755));
        write_file(appdir / "data/SmallFileQ", "small\n", static_cast<fs::perms>(0644));
        // Two data blocks and a fragment.
        std::string big(10000, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
        write_file(appdir / "data/BigFileQ", big, static_cast<fs::perms>(0644));
        fs::create_symlink("LinkTargetQ", appdir / "LinkQ");
        const fs::path image = s_shared->path() / "image.sqfs";
        const std::string command = "mksquashfs '" + appdir.string() + "' '" + image.string() +
                                    "' -noappend -root-owned -no-xattrs -no-progress -quiet -b 4096"
                                    " -noI -noId -noD -noF -noX";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        s_image.bytes = read_file(image);
        s_image.inode_table = get(s_image.bytes, 64, 8);
        s_image.directory_table = get(s_image.bytes, 72, 8);
        // Each table is one block stored as it is (the high bit set).
        ASSERT_EQ(get(s_image.bytes, s_image.inode_table, 2) & 0x8000, 0x8000u);
        ASSERT_EQ(get(s_image.bytes, s_image.directory_table, 2) & 0x8000, 0x8000u);
        ASSERT_EQ(s_image.directory_table - s_image.inode_table,
                  2 + (get(s_image.bytes, s_image.inode_table, 2) & 0x7fff));
        s_runtime = read_file(k_runtime);
    }
    static void TearDownTestSuite() { s_shared.reset(); }

    void SetUp() override {
        fs::create_directory(tmp());
        fs::create_directory(work());
    }

    fs::path tmp() const { return m_dir.path() / "tmp"; }
    fs::path work() const { return m_dir.path() / "work"; }

    fs::path write_appimage(const Image& image) const {
        const fs::path appimage = m_dir.path() / "damaged.AppImage";
        write_file(appimage, s_runtime + image.bytes, static_cast<fs::perms>(0755));
        return appimage;
    }

    // Runs with a $TMPDIR of its own, so that what one run leaves behind
    // is told apart from what another left.
    Ended run_in(Mode mode, const fs::path& appimage, const fs::path& tmp) const {
        fs::create_directory(tmp);
        switch (mode) {
            case Mode::Mounted:
                return run({appimage.string()}, work(), tmp);
            case Mode::Extract:
                return run({appimage.string(), "--appimage-extract"}, work(), tmp);
            case Mode::ExtractAndRun:
                break;
        }
        return run({appimage.string()}, work(), tmp, true);
    }

    // Nothing of the run is left: no mount, no folder, no server that died.
    void expect_nothing_left(const fs::path& tmp) {
        EXPECT_FALSE(an_orphan_crashed()) << "the mount's server died of a signal";
        EXPECT_EQ(mounts_in(tmp), std::vector<std::string>());
        EXPECT_EQ(entries_in(tmp), std::vector<std::string>());
        fs::remove_all(work() / "squashfs-root");
    }

    static std::unique_ptr<TempDir> s_shared;
    static Image s_image;
    static std::string s_runtime;
    TempDir m_dir{"velto-damaged-test"};
};

std::unique_ptr<TempDir> DamagedAppImage::s_shared;
Image DamagedAppImage::s_image;
std::string DamagedAppImage::s_runtime;

const char* name_of(Mode mode) {
    switch (mode) {
        case Mode::Mounted:
            return "mounted";
        case Mode::Extract:
            return "--appimage-extract";
        case Mode::ExtractAndRun:
            break;
    }
    return "extract and run";
}

TEST_F(DamagedAppImage, IsRefusedInOneLineWithNothingLeftInEveryMode) {
    const auto field = [](std::size_t at, std::size_t size, std::uint64_t value) {
        return [=](Image& image) { put(image.bytes, at, size, value); };
    };
    const DamageCase cases[] = {
        // The superblock.
        {"no fragments counted", field(16, 4, 0), k_status_bad_image},
        {"block size 0", field(12, 4, 0), k_status_bad_image},
        {"block size 1", field(12, 4, 1), k_status_bad_image},
        {"block size 2 MiB",
         [](Image& image) {
             put(image.bytes, 12, 4, 1u << 21);
             put(image.bytes, 22, 2, 21);
         },
         k_status_bad_image},
        {"block size and its logarithm disagree", field(22, 2, 16), k_status_bad_image},
        {"no owner and group ids", field(26, 2, 0), k_status_bad_image},
        {"owner and group table past the end", field(48, 8, 1u << 30), k_status_bad_image},
        {"fragment table past the end", field(80, 8, 1u << 30), k_status_bad_image},
        {"fragment table index pointing before the tables",
         [](Image& image) { put(image.bytes, get(image.bytes, 80, 8), 8, 0); }, k_status_bad_image},
        {"inode table at 0", field(64, 8, 0), k_status_bad_image},
        {"directory table at 0", field(72, 8, 0), k_status_bad_image},
        {"directory table before the inode table",
         [](Image& image) { put(image.bytes, 72, 8, image.inode_table - 16); }, k_status_bad_image},
        {"top folder outside the inode table", field(32, 8, std::uint64_t{1} << 40),
         k_status_bad_image},
        {"top folder past its block",
         [](Image& image) { put(image.bytes, 32, 8, get(image.bytes, 32, 8) + 0x1000); },
         k_status_bad_image},
        // Inodes and directory entries.
        {"link size 0xFFFFFFFF",
         [](Image& image) { put(image.bytes, image.inode("LinkQ") + 20, 4, 0xffffffff); },
         k_status_app},
        {"folder that contains itself",
         [](Image& image) {
             put(image.bytes, image.entry("InnerFolderQ"), 2,
                 get(image.bytes, image.entry("LoopFolderQ"), 2));
         },
         k_status_app},
        {"fragment index past the count",
         [](Image& image) { put(image.bytes, image.inode("BigFileQ") + 20, 4, 0x10000000); },
         k_status_app},
        {"owner index past the count",
         [](Image& image) { put(image.bytes, image.inode("BigFileQ") + 4, 2, 0x7fff); },
         k_status_app},
        {"data block at the image's start",
         [](Image& image) { put(image.bytes, image.inode("BigFileQ") + 16, 4, 0); }, k_status_app},
        {"data block past the end",
         [](Image& image) { put(image.bytes, image.inode("BigFileQ") + 32, 4, 0x00ffffff); },
         k_status_app},
        {"entry pointing past its inode block",
         [](Image& image) { put(image.bytes, image.entry("SmallFileQ"), 2, 0xfff0); },
         k_status_app},
        {"entry name of 64 KiB",
         [](Image& image) { put(image.bytes, image.entry("SmallFileQ") + 6, 2, 0xffff); },
         k_status_app},
    };
    const bool mounting = fuse_usable();
    if (!mounting) std::fprintf(stderr, "no FUSE for root here: the mounted runs are left out\n");
    int runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Image image = s_image;
        c.damage(image);
        const fs::path appimage = write_appimage(image);
        for (const Mode mode : {Mode::Mounted, Mode::Extract, Mode::ExtractAndRun}) {
            if (mode == Mode::Mounted && !mounting) continue;
            SCOPED_TRACE(name_of(mode));
            const fs::path run_tmp = tmp() / std::to_string(++runs);
            const Ended ended = run_in(mode, appimage, run_tmp);
            EXPECT_TRUE(ended.in_time);
            EXPECT_TRUE(WIFEXITED(ended.status)) << "ended by signal " << WTERMSIG(ended.status);
            const int expected = mode == Mode::Mounted ? c.mounted_status : k_status_bad_image;
            EXPECT_EQ(WEXITSTATUS(ended.status), expected) << ended.errors;
            if (expected == k_status_bad_image) {
                EXPECT_TRUE(ended.errors.starts_with("damaged.AppImage: ")) << ended.errors;
                EXPECT_EQ(ended.errors.find('\n'), ended.errors.size() - 1) << ended.errors;
            }
            expect_nothing_left(run_tmp);
        }
    }
}

TEST_F(DamagedAppImage, RandomDamageToItsMetadataNeverCrashesOrLeavesAFolder) {
    // Bytes of the superblock and of every table after the data.
    std::vector<std::size_t> metadata;
    for (std::size_t at = 0; at < 96; ++at) metadata.push_back(at);
    const std::size_t used = get(s_image.bytes, 40, 8);
    for (std::size_t at = s_image.inode_table; at < used; ++at) metadata.push_back(at);
    std::mt19937 random(20261218);
    std::uniform_int_distribution<std::size_t> where(0, metadata.size() - 1);
    std::uniform_int_distribution<int> bit(0, 7);
    for (int flip = 0; flip < 300; ++flip) {
        Image image = s_image;
        const std::size_t at = metadata[where(random)];
        const int which = bit(random);
        image.bytes[at] = static_cast<char>(image.bytes[at] ^ (1 << which));
        SCOPED_TRACE("bit " + std::to_string(which) + " of byte " + std::to_string(at));
        const Ended ended = run_in(Mode::ExtractAndRun, write_appimage(image), tmp());
        ASSERT_TRUE(ended.in_time);
        ASSERT_TRUE(WIFEXITED(ended.status)) << "ended by signal " << WTERMSIG(ended.status);
        ASSERT_EQ(entries_in(tmp()), std::vector<std::string>());
    }
}

}  // namespace
}  // namespace velto::testing
