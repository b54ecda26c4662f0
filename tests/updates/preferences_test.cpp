/*
 * Checks how two update preferences are read from desktop-preferences.json in a data directory:
 * which contents switch one on, which kinds of file are read at all, and what an absent or
 * unreadable file yields. The cases write a file into a fresh temporary directory and compare what
 * read_preferences returns with the expected flags. Cases that could block or use up memory go
 * through read_in_child, which forks, limits the child and carries both flags back in its exit
 * status. The last test hands such directories to run_update_at_start and expects one fixed
 * sentence.
 */
#include "updates/preferences.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include "updates/signed_updates.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang answers through __has_feature and GCC through the macros tested below. The nested #if
// matters: a preprocessor without __has_feature could not parse the call on the same line as the
// defined() test.
#define VELTO_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELTO_TEST_SANITIZED 1
#endif

namespace velto::updates {
namespace {

namespace fs = std::filesystem;

class DataDir : public velto::testing::TempDir {
public:
    DataDir() : velto::testing::TempDir("velto prefs") {}
    [[nodiscard]] fs::path file() const { return path() / "desktop-preferences.json"; }
};

struct PreferencesCase {
    const char* name;
    std::optional<std::string> file;  // nothing: no file at all
    bool automatic_updates;
    bool install_next_start;
    // On in the rows below whenever at least one of the two booleans is true.
    InstallFlag install;
};

const PreferencesCase k_cases[] = {
    {"no file", std::nullopt, false, false, InstallFlag::Off},
    {"invalid JSON", R"({"automatic_updates":true)", false, false, InstallFlag::Off},
    {"empty file", "", false, false, InstallFlag::Off},
    {"empty array", "[]", false, false, InstallFlag::Off},
    {"a string", R"("automatic_updates")", false, false, InstallFlag::Off},
    {"empty object", "{}", false, false, InstallFlag::Off},
    {"automatic updates", R"({"automatic_updates":true})", true, false, InstallFlag::On},
    {"install next start", R"({"install_next_start":true})", false, true, InstallFlag::On},
    {"both", R"({"automatic_updates":true,"install_next_start":true})", true, true,
     InstallFlag::On},
    {"install next start without automatic updates",
     R"({"automatic_updates":false,"install_next_start":true})", false, true, InstallFlag::On},
    {"both false", R"({"automatic_updates":false,"install_next_start":false})", false, false,
     InstallFlag::Off},
    {"true as a string", R"({"automatic_updates":"true","install_next_start":"true"})", false,
     false, InstallFlag::Off},
    {"true as a number", R"({"automatic_updates":1})", false, false, InstallFlag::Off},
    {"null", R"({"automatic_updates":null})", false, false, InstallFlag::Off},
    {"other keys",
     R"({"theme":"dark","Automatic_updates":true,"nested":{"install_next_start":true}})", false,
     false, InstallFlag::Off},
    {"surrounding whitespace", " \n{\"install_next_start\": true}\n", false, true, InstallFlag::On},
};

TEST(Preferences, OnlyTheValueTrueSetsAPreference) {
    for (const auto& c : k_cases) {
        DataDir dir;
        // The temporary stream is destroyed at the end of the statement, so the bytes are flushed
        // and the file is closed before read_preferences opens it.
        if (c.file) std::ofstream(dir.file(), std::ios::binary) << *c.file;
        const Preferences preferences = read_preferences(dir.path());
        EXPECT_EQ(preferences.automatic_updates, c.automatic_updates) << c.name;
        EXPECT_EQ(preferences.install_next_start, c.install_next_start) << c.name;
        EXPECT_EQ(install_flag(preferences), c.install) << c.name;
    }
}

constexpr std::string_view k_install_next_start = R"({"install_next_start":true})";

// Valid preferences padded with trailing whitespace to `size` bytes.
void write_padded(const fs::path& file, std::size_t size) {
    std::string bytes(k_install_next_start);
    // JSON allows trailing white space, so the text stays valid and only its size varies. A size
    // below the length of the text would cut the JSON off; callers pass that length or more.
    bytes.resize(size, ' ');
    std::ofstream(file, std::ios::binary) << bytes;
}

// What a child process read, or why it gave no answer.
struct ChildRead {
    // Set when the child answered, with failure left empty; otherwise empty, with the reason in
    // failure.
    std::optional<Preferences> preferences;
    std::string failure;
};

// Reads the preferences in a child process, so that a read which blocks or
// grows without bound ends at a deadline (the default action of SIGALRM) or
// at an address-space limit instead of hanging or swamping the test run.
ChildRead read_in_child(const fs::path& data_dir) {
    const pid_t child = ::fork();
    if (child < 0) return {std::nullopt, "fork failed"};
    if (child == 0) {
#ifndef VELTO_TEST_SANITIZED
        // Sanitizers reserve terabytes of address space up front, so the
        // limit is left out under them.
        long pages = 0;
        // The first number in statm is the process size in pages, so the limit allows 256 MiB
        // beyond what the child inherited. With 20000 pages of 4096 bytes it is 81920000 +
        // 268435456 = 350355456 bytes.
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit =
            static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (rlim_t{256} << 20);
        const rlimit address_space{limit, limit};
        ::setrlimit(RLIMIT_AS, &address_space);
#endif
        ::alarm(5);
        // The child must never return into the test framework, which would
        // go on to run the remaining tests in it.
        try {
            // The answer travels in the exit status: 0x40 marks it as one, bit 0 is
            // automatic_updates and bit 1 install_next_start, so both set gives 0x43. An
            // exception, including a failed allocation, gives 0x20. _exit skips the exit handlers
            // and buffered output inherited from the parent.
            const Preferences preferences = read_preferences(data_dir);
            ::_exit(0x40 | (preferences.automatic_updates ? 1 : 0) |
                    (preferences.install_next_start ? 2 : 0));
        } catch (...) {
            ::_exit(0x20);
        }
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        // A signal handled in the parent can interrupt the wait while the child still runs, so
        // EINTR means wait again.
        if (errno != EINTR) return {std::nullopt, "waitpid failed"};
    }
    if (WIFSIGNALED(status)) {
        return {std::nullopt, WTERMSIG(status) == SIGALRM
                                  ? "did not return within 5 s"
                                  : "ended by signal " + std::to_string(WTERMSIG(status))};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0x20)
        return {std::nullopt, "threw an exception"};
    if (!WIFEXITED(status) || (WEXITSTATUS(status) & 0x40) == 0) {
        return {std::nullopt, "exited with status " + std::to_string(WEXITSTATUS(status))};
    }
    const int bits = WEXITSTATUS(status);
    // A status of 0x42, for example, gives automatic_updates false and install_next_start true.
    return {Preferences{(bits & 1) != 0, (bits & 2) != 0}, ""};
}

TEST(Preferences, OnlyARegularFileWithinTheSizeLimitIsRead) {
    struct Case {
        const char* name;
        // Lambdas without captures convert to this pointer. An ASSERT inside one returns from the
        // lambda alone, so the case still goes on to its read.
        void (*make)(const fs::path& file);
        bool install_next_start;
    };
    const Case cases[] = {
        {"a directory", [](const fs::path& file) { fs::create_directory(file); }, false},
        {"a FIFO without a writer",
         [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, false},
        {"a link to /dev/zero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); },
         false},
        {"a dangling link", [](const fs::path& file) { fs::create_symlink("nowhere.json", file); },
         false},
        {"a sparse file of 4 GiB that starts with preferences",
         [](const fs::path& file) {
             write_padded(file, k_install_next_start.size());
             // Growing the file appends zero bytes after the JSON. 4 << 30 is 4294967296 bytes,
             // far more than the child's extra 256 MiB could hold.
             fs::resize_file(file, std::uintmax_t{4} << 30);
         },
         false},
        {"one byte over the limit",
         [](const fs::path& file) { write_padded(file, k_preferences_max_size + 1); }, false},
        {"exactly at the limit",
         [](const fs::path& file) { write_padded(file, k_preferences_max_size); }, true},
        {"a link to a regular file",
         [](const fs::path& file) {
             write_padded(file.parent_path() / "kept elsewhere.json", k_install_next_start.size());
             // A relative link target is resolved from the directory of the link, which is where
             // the real file was just written.
             fs::create_symlink("kept elsewhere.json", file);
         },
         true},
    };
    for (const Case& c : cases) {
        DataDir dir;
        c.make(dir.file());
        const ChildRead read = read_in_child(dir.path());
        // A child without an answer fails this case only; the remaining cases still run.
        if (!read.preferences) {
            ADD_FAILURE() << c.name << ": " << read.failure;
            continue;
        }
        EXPECT_FALSE(read.preferences->automatic_updates) << c.name;
        EXPECT_EQ(read.preferences->install_next_start, c.install_next_start) << c.name;
    }
}

TEST(Preferences, UnreadableFileCountsAsNone) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permissions";
    DataDir dir;
    // The contents would switch install_next_start on, so a false result below shows that they
    // were not used.
    write_padded(dir.file(), k_install_next_start.size());
    fs::permissions(dir.file(), fs::perms::none);
    const Preferences preferences = read_preferences(dir.path());
    EXPECT_FALSE(preferences.automatic_updates || preferences.install_next_start);
}

TEST(Preferences, MissingDataDirectoryCountsAsNone) {
    DataDir dir;
    const Preferences preferences = read_preferences(dir.path() / "does not exist");
    EXPECT_FALSE(preferences.automatic_updates || preferences.install_next_start);
}

TEST(UpdateRunAtStart, AnswersWithTheRunsSentenceWhateverThePreferences) {
    for (const char* file :
         {"", R"({"automatic_updates":true})", R"({"install_next_start":true})"}) {
        DataDir dir;
        std::ofstream(dir.file(), std::ios::binary) << file;
        // The whole sentence is compared, so a change of its wording has to be made here too.
        EXPECT_EQ(run_update_at_start(nullptr, dir.path()).sentence,
                  "Unsigned preview: signed updates are not configured yet.");
    }
}

}  // namespace
}  // namespace velto::updates
